// NorvakLib.cs - the C# declarations of NorvakLib (NorvakLib.dll on Windows,
// libNorvakLib.so on Linux under Mono or .NET) and a small layer over them.
//
// Add this one file to the host's project; it compiles as C# 7.3 for .NET Framework 4.x
// and for .NET 6 and later. NorvakLib.dll is a 32-bit DLL: build the host for x86
// ("Platform target: x86", not AnyCPU on a 64-bit Windows), and put NorvakLib.dll next
// to its executable.
//
//   NorvakLib.Native   one [DllImport] per exported function, exactly as NorvakLib.h
//                      declares it (cdecl, records with the header's byte layout).
//   NorvakSim.Native   the virtual instruments of NorvakSim.dll / libNorvakSim.so.
//   NorvakLibrary      the session as an IDisposable: open, connect, identify, read the
//                      channel list, actual values, online measurement; failures are
//                      thrown as NorvakLibException with the code and the library's text.
//
// The records carry the header's field names. Texts inside records are fixed byte
// arrays (the library's texts are Latin-1: the degree sign is 0xB0); each text field has
// a property ...Text that reads and writes it as a string. Records that are passed in
// must have their arrays allocated: use the record's Create().
//
// Channel masks are ulong values (bit i = entry i of the slot's online channel list in
// online measurement, channel i of the instrument elsewhere). The online channel list
// must be read (ReadChannelList / NorvakLib_GetOnlineChannelConfiguration) before a
// mask is given to StartOnline or GetActualValues.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace NorvakLib
{
    /// <summary>Result codes of NorvakLib (NORVAKLIB_... in NorvakLib.h).</summary>
    public static class ResultCode
    {
        public const uint Ok = 0x00000000;
        public const uint UpdateTransfer = 0x00000001;
        public const uint UpdateFlash = 0x00000002;
        public const uint UpdateReset = 0x00000003;
        public const uint UpdateCanceled = 0x00000004;
        public const uint BufferSize = 0xE0000001;
        public const uint DeviceIndex = 0xE0000002;
        public const uint NotInitialized = 0xE0000003;
        public const uint NotOpen = 0xE0000004;
        public const uint UsbInit = 0xE0000005;
        public const uint AlreadyConnected = 0xE0000011;
        public const uint NoInstrument = 0xE0000012;
        public const uint NoSuchSlot = 0xE0000013;
        public const uint AutoDisconnect = 0xE0000014;
        public const uint InstrumentBusy = 0xE0000015;
        public const uint NotSupportedInstrument = 0xE0000016;
        public const uint NotIdentified = 0xE0000017;
        public const uint BlackboxMode = 0xE0000018;
        public const uint NormalMode = 0xE0000019;
        public const uint OnlineRate = 0xE0000021;
        public const uint OnlineChannel = 0xE0000022;
        public const uint NoOnlineValues = 0xE0000023;
        public const uint OnlineActive = 0xE0000024;
        public const uint EventFlagAndHandler = 0xE0000025;
        public const uint HighSpeedStart = 0xE0000026;
        public const uint OnlineRecords = 0xE0000027;
        public const uint SeriesNumber = 0xE0000031;
        public const uint SeriesEmpty = 0xE0000032;
        public const uint RecordNumber = 0xE0000033;
        public const uint Records = 0xE0000034;
        public const uint NoSeriesSupport = 0xE0000035;
        public const uint SeriesParameterUnknown = 0xE0000036;
        public const uint BlockSize = 0xE0000037;
        public const uint SeriesLoading = 0xE0000038;
        public const uint UsbCommunication = 0xE0000041;
        public const uint Parameter = 0xE0000042;
        public const uint NotSupportedFunction = 0xE0000043;
        public const uint Rejected = 0xE0000044;
        public const uint GuardTimeout = 0xE0000045;
        public const uint ChannelType = 0xE0000050;
        public const uint Variable = 0xE0000051;
        public const uint Unit = 0xE0000052;
        public const uint SensorType = 0xE0000053;
        public const uint SignalType = 0xE0000054;
        public const uint MeasuringMethod = 0xE0000055;
        public const uint Calibration = 0xE0000056;
        public const uint LinearisationMissing = 0xE0000057;
        public const uint ChannelParameterUnknown = 0xE0000058;
        public const uint CanParameterMissing = 0xE0000059;
        public const uint CanParameterIgnored = 0xE000005A;
        public const uint LinearisationTable = 0xE000005B;
        public const uint ProgramChannel = 0xE000005F;
        public const uint CanCalculation = 0xE0000061;
        public const uint CanSpec = 0xE0000062;
        public const uint CanDataType = 0xE0000063;
        public const uint CanDataSize = 0xE0000064;
        public const uint CanDataOfs = 0xE0000065;
        public const uint CanDataOrder = 0xE0000066;
        public const uint CanOpenmask = 0xE0000067;
        public const uint CanValues = 0xE0000068;
        public const uint CanMeasvalues = 0xE0000069;
        public const uint CanSensorname = 0xE000006A;
        public const uint ProgramCanChannel = 0xE000006F;
        public const uint MemoryChannel = 0xE0000071;
        public const uint ScanRate = 0xE0000072;
        public const uint MemoryTime = 0xE0000073;
        public const uint MemorySize = 0xE0000074;
        public const uint Pretrigger = 0xE0000075;
        public const uint TriggerLink = 0xE0000076;
        public const uint TriggerChannel = 0xE0000077;
        public const uint TriggerCondition = 0xE0000078;
        public const uint TriggerValue = 0xE0000079;
        public const uint TriggerStatus = 0xE000007A;
        public const uint ProgramMemory = 0xE000007F;
        public const uint NoFilter = 0xE0000080;
        public const uint FilterFrequency = 0xE0000081;
        public const uint FilterGateTime = 0xE0000082;
        public const uint FilterAverage = 0xE0000083;
        public const uint FilterHardware = 0xE0000084;
        public const uint ProgramFilter = 0xE000008F;
        public const uint StartMemory = 0xE0000091;
        public const uint TriggerKey = 0xE0000092;
        public const uint DeleteMemory = 0xE0000093;
        public const uint MemoryParametersUnknown = 0xE0000094;
        public const uint FirmwareFileInvalid = 0xE00000A1;
        public const uint UpdateNotSupported = 0xE00000A2;
        public const uint NoUpdateRunning = 0xE00000A3;
        public const uint UpdateNoResponse = 0xE00000A4;
        public const uint FirmwareFileAccess = 0xE00000A5;
        public const uint FirmwareBuffer = 0xE00000A6;
        public const uint FirmwareFileRead = 0xE00000A7;
        public const uint UpdateRunning = 0xE00000A8;
        public const uint FirmwareTooOld = 0xE00000A9;
        public const uint UpdateInstrumentUnsupported = 0xE00000AA;
    }

    /// <summary>Bits of the trace mask (NorvakLib_SetDebugMask).</summary>
    [Flags]
    public enum TraceMask : uint
    {
        None = 0,
        DriverErrors = 0x0001,
        DriverRequests = 0x0002,
        Errors = 0x0004,
        Entry = 0x0008,
        Online = 0x0010,
        Guard = 0x0080,
        Transfers = 0x8000,
    }

    /// <summary>The library's texts: Latin-1 bytes, zero-terminated within their field.</summary>
    public static class Texts
    {
        static readonly Encoding Latin1 = Encoding.GetEncoding(28591);

        /// <summary>The text of a fixed field: its bytes up to the first zero byte.</summary>
        public static string FromBytes(byte[] field)
        {
            if (field == null) return string.Empty;
            int n = Array.IndexOf(field, (byte)0);
            return Latin1.GetString(field, 0, n < 0 ? field.Length : n);
        }

        /// <summary>Writes `text` into a fixed field of `size` bytes: cut so that a zero byte
        /// always follows it, the rest zero.</summary>
        public static byte[] ToBytes(string text, int size)
        {
            var field = new byte[size];
            if (!string.IsNullOrEmpty(text))
            {
                byte[] bytes = Latin1.GetBytes(text);
                Array.Copy(bytes, field, Math.Min(bytes.Length, size - 1));
            }
            return field;
        }

        /// <summary>A zero-terminated text the library owns.</summary>
        public static string FromPointer(IntPtr text)
        {
            if (text == IntPtr.Zero) return string.Empty;
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0) ++n;
            var bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Latin1.GetString(bytes);
        }
    }

    // ---- records: the byte layouts of NorvakLib.h ------------------------------------

    /// <summary>Identification of one instrument (NorvakLib_GetDeviceParameter). 60 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct DeviceParameterRecord
    {
        public ushort RecordVersion;
        public ushort DeviceIndex;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public byte[] DeviceName;
        public ushort TypeCode;
        public ushort VariantCode;
        public uint PgsrValue;
        public ushort FirmwareVersion;
        public ushort SeriesSupport;
        public ushort ReceiveBufferSize;
        public ushort SendBufferSize;
        public byte ChannelCountA;
        public byte ChannelCountB;
        public byte ChannelCountC;
        public byte ChannelCountD;
        public byte reserved1;
        public byte AuxByte;
        public byte MinOnlineRate;
        public byte reserved2;

        public string DeviceNameText { get { return Texts.FromBytes(DeviceName); } }
    }

    /// <summary>One entry of the online channel list. 32 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct OnlineChannelEntry
    {
        public uint reserved1;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public byte[] Name;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 15)] public byte[] Unit;
        /// <summary>1 &lt;&lt; i for entry i; 0: the entry is not in use.</summary>
        public ulong ChannelMask;

        public string NameText { get { return Texts.FromBytes(Name); } }
        public string UnitText { get { return Texts.FromBytes(Unit); } }
    }

    /// <summary>The online channel list of one instrument. 1288 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct OnlineChannelConfiguration
    {
        public ushort RecordVersion;
        public ushort DeviceIndex;
        public uint reserved1;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 40)] public OnlineChannelEntry[] Channels;
    }

    /// <summary>The settings of one channel. 176 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct ChannelParameters
    {
        public ushort Header;
        public byte ChannelType;
        public byte ChannelNo;
        public byte AuxValue;
        public byte ChannelByte;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public byte[] Variable;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 11)] public byte[] Unit;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 20)] public byte[] Description;
        public byte SensorType;
        public byte SignalType;
        public byte MeasuringMethod;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] reserved1;
        public float RangeLow;
        public float RangeHigh;
        public float Offset;
        public float GainLow;
        public float Gain;
        public float ZeroCorrection;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 13)] public byte[] LinName;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 11)] public byte[] LinUnit;
        /// <summary>Ten points of two values: [2 * i] first, [2 * i + 1] second value.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 20)] public float[] LinPoints;

        public static ChannelParameters Create()
        {
            return new ChannelParameters
            {
                Variable = new byte[5], Unit = new byte[11], Description = new byte[20],
                reserved1 = new byte[3], LinName = new byte[13], LinUnit = new byte[11],
                LinPoints = new float[20],
            };
        }

        public string VariableText { get { return Texts.FromBytes(Variable); } set { Variable = Texts.ToBytes(value, 5); } }
        public string UnitText { get { return Texts.FromBytes(Unit); } set { Unit = Texts.ToBytes(value, 11); } }
        public string DescriptionText { get { return Texts.FromBytes(Description); } set { Description = Texts.ToBytes(value, 20); } }
        public string LinNameText { get { return Texts.FromBytes(LinName); } set { LinName = Texts.ToBytes(value, 13); } }
        public string LinUnitText { get { return Texts.FromBytes(LinUnit); } set { LinUnit = Texts.ToBytes(value, 11); } }
    }

    /// <summary>The CAN definition of a CAN channel. 52 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct CanChannelParameters
    {
        public ushort CanField0;
        public byte CanField2;
        public byte CanCalculation;
        public uint CanField4;
        public byte CanSpec;
        public byte CanField9;
        public byte DataType;
        public byte DataSize;
        public byte DataOfs;
        public byte DataOrder;
        public byte CanOpenmask;
        public byte CanField15;
        public ushort CanField16;
        public byte CanField18;
        public byte CanField19;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public uint[] CanValues;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public float[] Measvalues;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)] public byte[] Sensorname;

        public static CanChannelParameters Create()
        {
            return new CanChannelParameters
            {
                CanValues = new uint[2], Measvalues = new float[2], Sensorname = new byte[16],
            };
        }

        public string SensornameText { get { return Texts.FromBytes(Sensorname); } set { Sensorname = Texts.ToBytes(value, 16); } }
    }

    /// <summary>Parameters of a stored series (NorvakLib_GetParameterOfSeries). 4600 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct SeriesParameterRecord
    {
        public ushort RecordVersion;
        public ushort DeviceIndex;
        public ushort SeriesNumber;
        /// <summary>A 12-character name has no zero byte.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] SeriesName;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 34)] public byte[] reserved1;
        public ushort HeaderWord;
        public ushort HeaderByte1;
        public ushort HeaderByte2;
        public ushort HeaderByte3;
        public ushort HeaderByte4;
        public ushort SeriesChannelCount;
        public uint SampleInterval;
        public uint RecordCount;
        public uint HeaderLong;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 300)] public byte[] SeriesText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 24)] public ChannelParameters[] Channels;

        public string SeriesNameText { get { return Texts.FromBytes(SeriesName); } }
        public string SeriesTextText { get { return Texts.FromBytes(SeriesText); } }
    }

    /// <summary>One trigger of the recording memory. 8 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct MemoryTrigger
    {
        public byte Status;
        public byte Condition;
        public ushort Channel;
        public uint Value;
    }

    /// <summary>Parameters of the recording memory (packed: the mask sits at offset 4). 40 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct MemoryParameters
    {
        public ushort Header;
        public ushort DeviceIndex;
        public ulong MemoryChannelMask;
        public uint ScanInterval;
        public uint MemoryTime;
        public ushort Pretrigger;
        public ushort TriggerLink;
        public MemoryTrigger Trigger1;
        public MemoryTrigger Trigger2;
    }

    /// <summary>Input filter settings. 132 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct FilterParameters
    {
        public ushort FilterHeader;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)] public ushort[] FrequencyMode;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)] public ushort[] GateTime;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 24)] public ushort[] AverageFilter;
        public ushort HardwareFilter;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 24)] public ushort[] ChannelHardwareFilter;

        public static FilterParameters Create()
        {
            return new FilterParameters
            {
                FrequencyMode = new ushort[8], GateTime = new ushort[8], AverageFilter = new ushort[24],
                ChannelHardwareFilter = new ushort[24],
            };
        }
    }

    /// <summary>The platform table of NorvakPlatform.h: one native function pointer per
    /// member (IntPtr; from Marshal.GetFunctionPointerForDelegate of cdecl delegates that
    /// the host keeps alive while the platform is installed).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct NorvakPlatform
    {
        public IntPtr context;
        public IntPtr OpenInterfaceList;
        public IntPtr GetInterfacePath;
        public IntPtr CreateFile;
        public IntPtr DeviceIoControl;
        public IntPtr ReadFile;
        public IntPtr WriteFile;
        public IntPtr CloseHandle;
        public IntPtr GetLastError;
        public IntPtr GetTickCount;
        public IntPtr Sleep;
        public IntPtr OutputDebugString;
    }

    /// <summary>A USB device of the Linux USB platform (NorvakLib_ScanUsbDevices). 40 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct NorvakUsbDevice
    {
        public ushort vendorId;
        public ushort productId;
        public byte bus;
        public byte address;
        public byte listed;
        public byte reserved;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public byte[] path;

        public string PathText { get { return Texts.FromBytes(path); } }
    }

    /// <summary>The event handler of online measurement: called on the library's acquisition
    /// thread with `count` records of one value per selected channel at `values` (valid
    /// only during the call). Keep the delegate alive until NorvakLib_StopOnlineMode returns.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void OnlineEventHandler(ushort count, IntPtr values);

    // ---- the exported functions ------------------------------------------------------

    /// <summary>Every function NorvakLib exports, as NorvakLib.h declares it. Results are the
    /// library's codes (ResultCode); nothing is thrown.</summary>
    public static class Native
    {
        public const string Library = "NorvakLib";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        // Session and texts
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_Open();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_OpenThreadSafe();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_Close();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetVersion([Out] byte[] text, ushort size);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetDebugMask(uint mask);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetNumberOfDevices(out ushort count);
        /// <summary>Returns a text the library owns (see Texts.FromPointer).</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern IntPtr NorvakLib_GetErrorText(uint code, ushort maxLength);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetErrorTextE(uint code, [Out] byte[] text, ushort size);

        // Link
        /// <summary>`windowRef`: a pointer to a 32-bit handle that stays valid while TCP is
        /// selected (unmanaged memory), or IntPtr.Zero.</summary>
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern uint NorvakLib_SetInterface(uint kind, IntPtr windowRef,
            [MarshalAs(UnmanagedType.LPStr)] string address, [MarshalAs(UnmanagedType.LPStr)] string greeting);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_IoWrite(ushort slot, byte[] data, ushort len);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_IoWriteEP0(ushort slot, byte[] data, ushort len);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_IoRead(ushort slot, [Out] byte[] data, out ushort count, ushort size);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_IoReadEP0(ushort slot, [Out] byte[] data, out ushort count, ushort size);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_FloatToBuffer([Out] byte[] buffer, float value);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern float NorvakLib_BufferToFloat(byte[] buffer);

        // Instruments
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_Connect(uint mode);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_Disconnect();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetDeviceParameter(ushort slot, out DeviceParameterRecord record);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetDeviceParameterEx(ushort slot, out DeviceParameterRecord record, byte[] replyImage);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetDeviceMemorySize();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetDeviceTakt(ushort slot, out float takt);

        // Online measurement
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetOnlineChannelConfiguration(ushort slot, out OnlineChannelConfiguration record);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetOnlineChannelConfigurationEx(ushort slot, out OnlineChannelConfiguration record, byte[] image, ushort length);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetMaxOnlineTime(ushort slot, ulong channelMask, uint rate, out ushort minutes);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetMaxOnlineRecords(ushort slot, ulong channelMask, uint rate, out uint records);
        /// <summary>`eventFlag`: unmanaged memory of 4 bytes that stays valid until the stop has
        /// returned, or IntPtr.Zero; `eventHandler` may be null.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_StartOnlineMode(ushort slot, ulong channelMask, uint rate, IntPtr eventFlag, OnlineEventHandler eventHandler);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_StartOnlineModeEx(ushort slot, ulong channelMask, uint rate, uint records, IntPtr eventFlag, OnlineEventHandler eventHandler);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_StopOnlineMode(ushort slot);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetOnlineValues(ushort slot, [Out] float[] values, ushort bufferBytes, out ushort count);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_PrepareOnline(ulong channelMask, uint rawRecordSize, IntPtr eventFlag, byte highSpeed);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void NorvakLib_ThrowOnlineBuffer(byte[] data, uint length, byte skipFirst);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void NorvakLib_DeleteAllThreadBuffer();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetActualValues(ushort slot, ulong channelMask, [Out] float[] values, ushort bufferBytes);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetActualRawValues(ushort slot, [Out] byte[] buffer, ushort bufferBytes, out ushort count);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_StartRawOnlineMode(ushort slot, byte commandByte1, int recordSize, byte commandByte2, IntPtr eventFlag, OnlineEventHandler eventHandler);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetRawOnlineValues(ushort slot, [Out] byte[] buffer, uint bufferBytes, out ushort count);

        // Stored series of measurement
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetNamesOfSeries(ushort slot, [Out] byte[] names, ushort size);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetParameterOfSeries(ushort slot, ushort series, out SeriesParameterRecord record);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetChannelParameterOfSeries(ushort slot, ushort series, ushort channel, out ChannelParameters parameters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetRecordsOfSeries(ushort slot, ushort series, [Out] float[] values, ushort size, uint first, ushort count);

        // Channels
        /// <summary>`can` receives the CAN definition of a CAN channel.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetChannelParameter(ushort slot, ushort channel, out ChannelParameters parameters, out CanChannelParameters can);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetChannelParameter2(ushort slot, ushort channel, out ChannelParameters parameters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetChannelParameter(ushort slot, ushort channel, [In] ref ChannelParameters parameters, [In] ref CanChannelParameters can);
        /// <summary>Without a CAN definition: `can` IntPtr.Zero.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetChannelParameter(ushort slot, ushort channel, [In] ref ChannelParameters parameters, IntPtr can);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetChannelParameter2(ushort slot, ushort channel, [In] ref ChannelParameters parameters);

        // Recording memory
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetMemoryParameter(ushort slot, out MemoryParameters parameters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetMemoryParameter(ushort slot, [In] ref MemoryParameters parameters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_StartMemory(ushort slot);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_TriggerMemory(ushort slot);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_StopMemory(ushort slot);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetMemoryStatus(ushort slot, out ushort status);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_DeleteMemory(ushort slot, ushort mode, byte series);

        // Filters and refresh
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetFilterParameter(ushort slot, out FilterParameters filters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetFilterParameter(ushort slot, [In] ref FilterParameters filters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_AXSR_Refresh(ushort slot, out ulong result);

        // Firmware
        /// <summary>`version`: a buffer of 64 bytes.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetFirmwareVersionFromFile([MarshalAs(UnmanagedType.LPStr)] string path, [Out] byte[] version);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_StartFirmwareUpdate(ushort slot, [MarshalAs(UnmanagedType.LPStr)] string path, int noWait);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_CancelFirmwareUpdate(ushort slot);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetFirmwareUpdateStatus(ushort slot, out uint status, out ushort percent);

        // Capture and platform
        /// <summary>`path` null or "" ends the capture.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetCapture([MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetPlatform([In] ref NorvakPlatform platform);
        /// <summary>IntPtr.Zero restores the built-in platform.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetPlatform(IntPtr platform);

        // The Linux library's USB platform (libNorvakLib.so built with libusb only; on
        // Windows calling them throws EntryPointNotFoundException).
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_SetUsbDeviceIds([MarshalAs(UnmanagedType.LPStr)] string ids);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_ScanUsbDevices([Out] NorvakUsbDevice[] devices, uint capacity, out uint count);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_GetUsbPlatform(out NorvakPlatform platform);
        /// <summary>`text` null reads the library's own ids and NORVAKLIB_USB_IDS. `ids` holds
        /// two ushorts per id (vendor, product), room for `capacity` ids; `bad` receives
        /// the skipped items, each zero-terminated, and an empty text after the last.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakLib_ReadUsbIds([MarshalAs(UnmanagedType.LPStr)] string text, [Out] ushort[] ids, uint capacity, out uint idCount, [Out] byte[] bad, uint badSize, out uint badLength, out uint badCount);
    }

    // ---- the layer over them ---------------------------------------------------------

    /// <summary>A failed call: the function, the library's result code and its text.</summary>
    public sealed class NorvakLibException : Exception
    {
        public uint Code { get; private set; }
        public string Function { get; private set; }

        public NorvakLibException(string function, uint code)
            : base(string.Format("{0}: {1} (0x{2:X8})", function, NorvakLibrary.ErrorText(code), code))
        {
            Code = code;
            Function = function;
        }
    }

    /// <summary>One session of the library: opened by the constructor, disconnected and
    /// closed by Dispose (which stops a running online measurement first). The library's
    /// state is process-wide: one NorvakLibrary at a time.</summary>
    public sealed class NorvakLibrary : IDisposable
    {
        bool open;
        int onlineSlot = -1;
        // The handler the library calls from its acquisition thread: kept here so that the
        // garbage collector cannot take it while the library holds its pointer.
        OnlineEventHandler keptHandler;

        public NorvakLibrary(bool threadSafe = false)
        {
            Check("NorvakLib_Open", threadSafe ? Native.NorvakLib_OpenThreadSafe() : Native.NorvakLib_Open());
            open = true;
        }

        /// <summary>"NorvakLibrary Version 3.11  Build 042". The library answers only in a
        /// session: without one open, this opens one for the call and closes it again.</summary>
        public static string GetVersion()
        {
            var text = new byte[64];
            uint r = Native.NorvakLib_GetVersion(text, (ushort)text.Length);
            if (r == ResultCode.NotInitialized)
            {
                Check("NorvakLib_Open", Native.NorvakLib_Open());
                r = Native.NorvakLib_GetVersion(text, (ushort)text.Length);
                Native.NorvakLib_Close();
            }
            Check("NorvakLib_GetVersion", r);
            return Texts.FromBytes(text);
        }

        /// <summary>The library's text of a result code ("" for an unknown one).</summary>
        public static string ErrorText(uint code)
        {
            var text = new byte[200];
            Native.NorvakLib_GetErrorTextE(code, text, (ushort)text.Length);
            return Texts.FromBytes(text);
        }

        /// <summary>Throws NorvakLibException for a result other than ResultCode.Ok.</summary>
        public static void Check(string function, uint code)
        {
            if (code != ResultCode.Ok) throw new NorvakLibException(function, code);
        }

        public TraceMask Trace
        {
            set { Check("NorvakLib_SetDebugMask", Native.NorvakLib_SetDebugMask((uint)value)); }
        }

        /// <summary>Finds the instruments; returns how many there are (0 when none).</summary>
        public int Connect(uint mode = 0)
        {
            uint r = Native.NorvakLib_Connect(mode);
            if (r == ResultCode.NoInstrument) return 0;
            Check("NorvakLib_Connect", r);
            return DeviceCount;
        }

        public void Disconnect()
        {
            Check("NorvakLib_Disconnect", Native.NorvakLib_Disconnect());
        }

        public int DeviceCount
        {
            get
            {
                ushort count;
                Check("NorvakLib_GetNumberOfDevices", Native.NorvakLib_GetNumberOfDevices(out count));
                return count;
            }
        }

        /// <summary>Identifies the instrument of `slot`; every instrument call needs it first.</summary>
        public DeviceParameterRecord Identify(ushort slot)
        {
            DeviceParameterRecord record;
            Check("NorvakLib_GetDeviceParameter", Native.NorvakLib_GetDeviceParameter(slot, out record));
            return record;
        }

        /// <summary>Reads the online channel list of `slot`, which online measurement and
        /// actual values check their channel masks against.</summary>
        public OnlineChannelConfiguration ReadChannelList(ushort slot)
        {
            OnlineChannelConfiguration record;
            Check("NorvakLib_GetOnlineChannelConfiguration",
                  Native.NorvakLib_GetOnlineChannelConfiguration(slot, out record));
            return record;
        }

        /// <summary>One current value of each channel of `channelMask`, in channel order.</summary>
        public float[] GetActualValues(ushort slot, ulong channelMask)
        {
            var values = new float[BitCount(channelMask)];
            Check("NorvakLib_GetActualValues",
                  Native.NorvakLib_GetActualValues(slot, channelMask, values, (ushort)(4 * values.Length)));
            return values;
        }

        /// <summary>Starts online measurement of `channelMask` every `rateMs` ms (`records` 0:
        /// until stopped). With a handler, it receives each transfer's values (records of
        /// one value per selected channel) on the library's acquisition thread; without
        /// one, read them with ReadOnline.</summary>
        public void StartOnline(ushort slot, ulong channelMask, uint rateMs, uint records = 0,
                                Action<float[]> handler = null)
        {
            OnlineEventHandler native = null;
            if (handler != null)
            {
                int channels = BitCount(channelMask);
                native = (count, values) =>
                {
                    var copy = new float[count * channels];
                    if (copy.Length > 0) Marshal.Copy(values, copy, 0, copy.Length);
                    handler(copy);
                };
            }
            uint r = Native.NorvakLib_StartOnlineModeEx(slot, channelMask, rateMs, records, IntPtr.Zero, native);
            // A refused start (also one while a run is on) leaves the running run's handler kept.
            if (r != ResultCode.Ok) throw new NorvakLibException("NorvakLib_StartOnlineModeEx", r);
            keptHandler = native;
            onlineSlot = slot;
        }

        /// <summary>Decodes the oldest waiting transfer into `values`; returns its record
        /// count, or -1 when nothing waits.</summary>
        public int ReadOnline(ushort slot, float[] values)
        {
            ushort count;
            int bytes = Math.Min(values.Length * 4, ushort.MaxValue) & ~3;
            uint r = Native.NorvakLib_GetOnlineValues(slot, values, (ushort)bytes, out count);
            if (r == ResultCode.NoOnlineValues) return -1;
            Check("NorvakLib_GetOnlineValues", r);
            return count;
        }

        /// <summary>Stops online measurement; after it returns the handler is not called again.</summary>
        public void StopOnline(ushort slot)
        {
            uint r = Native.NorvakLib_StopOnlineMode(slot);
            onlineSlot = -1;
            GC.KeepAlive(keptHandler);
            keptHandler = null;
            Check("NorvakLib_StopOnlineMode", r);
        }

        public void Dispose()
        {
            if (!open) return;
            if (onlineSlot >= 0) Native.NorvakLib_StopOnlineMode((ushort)onlineSlot);
            onlineSlot = -1;
            keptHandler = null;
            Native.NorvakLib_Disconnect();
            Native.NorvakLib_Close();
            open = false;
        }

        static int BitCount(ulong mask)
        {
            int n = 0;
            for (; mask != 0; mask &= mask - 1) ++n;
            return n;
        }
    }
}

namespace NorvakSim
{
    /// <summary>The virtual instruments (NorvakSim.dll / libNorvakSim.so, NorvakSim.h):
    /// installed into the NorvakLib of this process, they answer as real ones do.</summary>
    public static class Native
    {
        public const string Library = "NorvakSim";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        /// <summary>`types`: "7140,93B0" and the like; null the default set.</summary>
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakSim_Install([MarshalAs(UnmanagedType.LPStr)] string types);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakSim_InstallTestSignals([MarshalAs(UnmanagedType.LPStr)] string types);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakSim_Remove();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakSim_SetClockScale(uint scale);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakSim_SetFastOnline(int fast);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakSim_InstallReplay([MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint NorvakSim_GetReplayReport([Out] byte[] report, uint size);
    }
}
