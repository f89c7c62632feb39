// What the layer makes of the library's results: a failure is a NorvakLibException with
// the function, the code and the library's own text; texts of the records decode as
// Latin-1 both ways. Prints one line per case; the test compares them whole.
using System;
using NorvakLib;

static class Failures
{
    static void Expect(string what, Action call)
    {
        try
        {
            call();
            Console.WriteLine("{0}: no exception", what);
        }
        catch (NorvakLibException e)
        {
            Console.WriteLine("{0}: {1} 0x{2:X8} {3}", what, e.Function, e.Code, e.Message);
        }
    }

    static int Main()
    {
        NorvakLibrary.Check("NorvakSim_Install", NorvakSim.Native.NorvakSim_Install("7140"));
        using (var library = new NorvakLibrary())
        {
            Expect("second session", () => new NorvakLibrary());
            Expect("identify before connect", () => library.Identify(0));
            Console.WriteLine("connect {0}", library.Connect());
            Expect("identify slot 3", () => library.Identify(3));
            library.Identify(0);
            Expect("actual values before the channel list", () => library.GetActualValues(0, 0x1));
            Expect("start before the channel list", () => library.StartOnline(0, 0x1, 100));
            OnlineChannelConfiguration list = library.ReadChannelList(0);
            Console.WriteLine("entry 0 {0} [{1}]", list.Channels[0].NameText, list.Channels[0].UnitText);
            Expect("start at 15 ms", () => library.StartOnline(0, 0x1, 15));
            // A second start is refused and must not drop the running handler: the garbage
            // collector runs while the first run keeps calling it.
            int calls = 0;
            library.StartOnline(0, 0x1, 100, 0, v => System.Threading.Interlocked.Increment(ref calls));
            Expect("second start", () => library.StartOnline(0, 0x1, 100, 0, v => { }));
            for (int i = 0; i < 6000 && System.Threading.Volatile.Read(ref calls) < 3; ++i)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                System.Threading.Thread.Sleep(10);
            }
            library.StopOnline(0);
            Console.WriteLine("handler called {0}", calls >= 3 ? "3 times or more" : calls.ToString());
        }
        NorvakSim.Native.NorvakSim_Remove();
        ChannelParameters p = ChannelParameters.Create();
        p.UnitText = "\u00b0C and more than ten";
        Console.WriteLine("unit bytes {0} text {1}", BitConverter.ToString(p.Unit), p.UnitText);
        return 0;
    }
}
