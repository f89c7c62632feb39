// Prints the marshalled layout of every record the declarations define: "RECORD - 0 SIZE"
// and "RECORD FIELD OFFSET" per field, from Marshal.SizeOf and Marshal.OffsetOf, for
// layout_check.py to compare with the C header's sizeof and offsetof.
using System;
using System.Reflection;
using System.Runtime.InteropServices;

static class LayoutDump
{
    static void Main()
    {
        foreach (Type t in typeof(NorvakLib.NorvakLibrary).Assembly.GetTypes())
        {
            if (t.Namespace != "NorvakLib" || !t.IsValueType || t.IsEnum) continue;
            Console.WriteLine("{0} - 0 {1}", t.Name, Marshal.SizeOf(t));
            foreach (FieldInfo f in t.GetFields(BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance))
                Console.WriteLine("{0} {1} {2}", t.Name, f.Name, Marshal.OffsetOf(t, f.Name).ToInt64());
        }
    }
}
