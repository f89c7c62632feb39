// The Linux-only id reader through the C# declarations: the good ids and the skipped
// items come back as the library reads them, in the caller's buffers.
using System;
using System.Text;
using N = NorvakLib.Native;

class UsbIds {
    static int Main() {
        var ids = new ushort[8];
        var bad = new byte[64];
        uint idCount, badLength, badCount;
        uint r = N.NorvakLib_ReadUsbIds(" 0x1d6b:4e56, 12345678,abcd:0001,", ids, 4, out idCount,
                                        bad, (uint)bad.Length, out badLength, out badCount);
        Console.WriteLine("result " + r.ToString("X8"));
        Console.WriteLine("ids " + idCount);
        for (int i = 0; i < idCount && i < 4; ++i)
            Console.WriteLine(ids[2 * i].ToString("x4") + ":" + ids[2 * i + 1].ToString("x4"));
        Console.WriteLine("bad " + badCount + " " + badLength);
        int end = Array.IndexOf(bad, (byte)0);
        Console.WriteLine("first bad '" + Encoding.ASCII.GetString(bad, 0, end) + "'");
        return 0;
    }
}
