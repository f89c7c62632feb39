// Streams online values from virtual instruments through NorvakLib, from C#.
//
//   mcs Stream.cs NorvakLib.cs -out:Stream.exe     (Mono; or add both files to a project)
//   mono Stream.exe [TYPES [RECORDS]]              (Windows: Stream.exe, x86)
//
// NorvakLib and NorvakSim (NorvakLib.dll and NorvakSim.dll on Windows; libNorvakLib.so
// and libNorvakSim.so on Linux) must be where the program finds them: beside it, or on
// LD_LIBRARY_PATH under Linux. TYPES: the virtual instruments, "7140,93B0" by default.
// Without NorvakSim the same code streams from the instruments on USB.
using System;
using System.Collections.Generic;
using System.Threading;
using NorvakLib;

static class StreamExample
{
    static int Main(string[] args)
    {
        string types = args.Length > 0 ? args[0] : "7140,93B0";
        int wanted = args.Length > 1 ? int.Parse(args[1]) : 20;
        NorvakLibrary.Check("NorvakSim_Install", NorvakSim.Native.NorvakSim_Install(types));
        try
        {
            Console.WriteLine(NorvakLibrary.GetVersion());
            using (var library = new NorvakLibrary())
            {
                int count = library.Connect();
                Console.WriteLine("instruments {0}", count);
                if (count == 0) return 0;
                for (ushort slot = 0; slot < count; ++slot)
                {
                    DeviceParameterRecord device = library.Identify(slot);
                    Console.WriteLine("slot {0}: {1} (type {2:X4})", slot, device.DeviceNameText, device.TypeCode);
                }

                // The channel masks select entries of the channel list: read it first.
                OnlineChannelConfiguration list = library.ReadChannelList(0);
                ulong mask = 0;
                var names = new List<string>();
                foreach (OnlineChannelEntry entry in list.Channels)
                {
                    if (entry.ChannelMask == 0 || names.Count == 3) continue;
                    mask |= entry.ChannelMask;
                    names.Add(string.Format("{0} [{1}]", entry.NameText, entry.UnitText));
                }
                Console.WriteLine("channels {0}", string.Join(", ", names));

                float[] now = library.GetActualValues(0, mask);
                Console.WriteLine("actual {0}", string.Join(" ", Array.ConvertAll(now, v => v.ToString("G6"))));

                // Every transfer arrives on the library's thread; this one only collects.
                var received = new List<float[]>();
                var enough = new ManualResetEvent(false);
                library.StartOnline(0, mask, 100, 0, values =>
                {
                    lock (received)
                    {
                        for (int i = 0; i + names.Count <= values.Length; i += names.Count)
                            received.Add(new ArraySegment<float>(values, i, names.Count).ToArray());
                        if (received.Count >= wanted) enough.Set();
                    }
                });
                bool done = enough.WaitOne(TimeSpan.FromSeconds(60));
                library.StopOnline(0);
                lock (received)
                {
                    for (int r = 0; r < Math.Min(received.Count, wanted); ++r)
                        Console.WriteLine("{0,4}: {1}", r, string.Join(" ", Array.ConvertAll(received[r], v => v.ToString("G6"))));
                    Console.WriteLine("records {0}", Math.Min(received.Count, wanted));
                }
                return done ? 0 : 1;
            }
        }
        catch (NorvakLibException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
        finally
        {
            NorvakSim.Native.NorvakSim_Remove();
        }
    }
}
