// The shortest host: the declarations file beside five lines of code.
class FiveLines {
    static void Main() {
        System.Console.WriteLine(NorvakLib.NorvakLibrary.GetVersion());
        using (var library = new NorvakLib.NorvakLibrary())
            System.Console.WriteLine("instruments " + library.Connect());
    }
}
