// The C# reader compared with the C one (tests/python/stream_reference.c): one online run
// on virtual instruments measuring the models' test signals, read through the event
// handler of NorvakLibrary, every value printed as the 8 hex digits of its float bits,
// one record per line. The garbage collector runs while the run streams, so a handler
// the layer failed to keep alive would be collected under the library's thread.
//
//   StreamCompare.exe TYPES SLOT MASK INTERVAL RECORDS FAST
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Threading;
using NorvakLib;

static class StreamCompare
{
    static int Main(string[] args)
    {
        if (args.Length != 6)
        {
            Console.Error.WriteLine("usage: StreamCompare TYPES SLOT MASK INTERVAL RECORDS FAST");
            return 2;
        }
        ushort slot = ushort.Parse(args[1]);
        ulong mask = args[2].StartsWith("0x")
            ? ulong.Parse(args[2].Substring(2), NumberStyles.HexNumber) : ulong.Parse(args[2]);
        uint interval = uint.Parse(args[3]);
        int records = int.Parse(args[4]);
        int perRecord = 0;
        for (ulong m = mask; m != 0; m &= m - 1) ++perRecord;
        NorvakLibrary.Check("NorvakSim_InstallTestSignals", NorvakSim.Native.NorvakSim_InstallTestSignals(args[0]));
        NorvakLibrary.Check("NorvakSim_SetFastOnline", NorvakSim.Native.NorvakSim_SetFastOnline(int.Parse(args[5])));
        var values = new List<float>();
        var enough = new ManualResetEvent(false);
        using (var library = new NorvakLibrary())
        {
            library.Connect();
            library.Identify(slot);
            library.ReadChannelList(slot);
            library.StartOnline(slot, mask, interval, (uint)records, v =>
            {
                lock (values)
                {
                    values.AddRange(v);
                    if (values.Count >= records * perRecord) enough.Set();
                }
            });
            // A bound for a stuck run, not a timing check: the gate opens when all arrived.
            for (int i = 0; i < 6000 && !enough.WaitOne(10); ++i) GC.Collect();
            library.StopOnline(slot);
        }
        NorvakSim.Native.NorvakSim_Remove();
        lock (values)
        {
            if (values.Count < records * perRecord)
            {
                Console.Error.WriteLine("StreamCompare: {0} values of {1}", values.Count, records * perRecord);
                return 1;
            }
            for (int r = 0; r < records; ++r)
            {
                var line = new string[perRecord];
                for (int i = 0; i < perRecord; ++i)
                    line[i] = BitConverter.ToUInt32(BitConverter.GetBytes(values[r * perRecord + i]), 0).ToString("X8");
                Console.WriteLine(string.Join(" ", line));
            }
        }
        return 0;
    }
}
