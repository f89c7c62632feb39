#!/usr/bin/python3
"""Runs the norvak program on its virtual instruments, streams and downloads a recording
with --csv and --plot, and reads each plot with Python's own XML parser: one line per
channel, one point per record of the CSV, a value axis per unit.

    plot_xml_check.py PATH/TO/norvak WORK_DIR
"""
import csv
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def check(svg_path, csv_path, columns_before_values):
    root = ET.parse(svg_path).getroot()  # raises on XML that is not well-formed
    assert root.tag == SVG + "svg", root.tag
    with open(csv_path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header, records = rows[0], rows[1:]
    titles = header[columns_before_values:]
    lines = [p for p in root.iter(SVG + "polyline") if p.get("class") == "channel"]
    assert len(lines) == len(titles), (svg_path, len(lines), titles)
    for line in lines:
        points = line.get("points").split()
        assert len(points) == len(records), (line.get("data-channel"), len(points), len(records))
        xs = [float(p.split(",")[0]) for p in points]
        assert xs == sorted(xs), "time runs backwards"
    units = {p.get("data-unit") for p in lines}
    axes = [g for g in root.iter(SVG + "g") if g.get("class") == "value-axis"]
    assert len(axes) == len(units), (len(axes), units)
    legend = [g for g in root.iter(SVG + "g") if g.get("class") == "legend"][0]
    texts = [t.text for t in legend.iter(SVG + "text")]
    assert texts == titles, (texts, titles)
    title = root.find(SVG + "title").text
    assert title.startswith("NORVAK "), title
    return len(lines), len(records)


def main():
    norvak, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    p = lambda name: os.path.join(work, name)
    script = p("plot.nvk")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"stream 0 --channels T1,I1,U1,F1,CAN1 --interval 10 --samples 25 "
                f"--csv {p('stream.csv')} --plot {p('stream.svg')}\n"
                "memory 0 set channels=0-4 interval=100ms time=60s pretrigger=0 trigger1=off link=0\n"
                "memory 0 start\nsleep 1\nmemory 0 stop\n"
                f"download 0 0 --csv {p('download.csv')} --plot {p('download.svg')}\n")
    subprocess.run([norvak, "run", script], check=True, stdout=subprocess.DEVNULL)
    print("stream: %d lines of %d points" % check(p("stream.svg"), p("stream.csv"), 1))
    lines, points = check(p("download.svg"), p("download.csv"), 2)
    assert points >= 5, points
    print("download: %d lines of %d points" % (lines, points))


if __name__ == "__main__":
    main()
