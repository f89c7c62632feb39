/*
 * NorvakLib.h - the exported interface of NorvakLib.
 *
 * NorvakLib talks to data-logging measuring instruments (up to six at a time) over
 * USB, and can probe an instrument endpoint over TCP. A host application drives it
 * through the 59 plain C functions below, all named NorvakLib_..., and
 * NorvakLib_SetPlatform in NorvakPlatform.h: NorvakLib.dll exports these 60. The Linux
 * library built with libusb exports three more, declared in NorvakPlatform.h.
 *
 * Calling order
 *   NorvakLib_Open (or NorvakLib_OpenThreadSafe), optionally NorvakLib_SetDebugMask,
 *   NorvakLib_Connect, NorvakLib_GetDeviceParameter for every slot, then the
 *   instrument functions, and at the end NorvakLib_Disconnect and NorvakLib_Close.
 *   Until a slot has been identified with NorvakLib_GetDeviceParameter, the
 *   instrument functions refuse it with NORVAKLIB_E_NOT_IDENTIFIED.
 *   The online channel masks select entries of the slot's online channel list, which
 *   the library knows only once NorvakLib_GetOnlineChannelConfiguration (or its Ex
 *   variant) has been called for the slot since it was connected. Until then
 *   NorvakLib_StartOnlineMode and NorvakLib_StartOnlineModeEx refuse every mask with
 *   NORVAKLIB_E_ONLINE_CHANNEL and NorvakLib_GetActualValues refuses it with
 *   NORVAKLIB_E_CHANNEL_PARAMETER_UNKNOWN.
 *
 * Conventions that hold for every function unless its comment says otherwise
 *   - Every function uses the C calling convention NORVAKLIB_CALL (cdecl on 32-bit
 *     Windows: the caller removes the arguments) and returns a NorvakErrorCode:
 *     NORVAKLIB_OK (0) on success, 1 to 4 as firmware update phases, and
 *     0xE0000001 and up for failures. NorvakLib_GetErrorText turns a code into text.
 *   - `slot` is the index 0 to 5 of an attached instrument. It travels in a 32-bit
 *     argument slot of which only the low 16 bits count.
 *   - Channel masks are 64-bit values passed by value (on 32-bit x86: two 32-bit
 *     halves, low half first). In online measurement bit i selects entry i of the
 *     slot's OnlineChannelConfiguration; in channel and memory functions bit i is
 *     channel i of the instrument.
 *   - Measured values are 32-bit IEEE floats in the channel's unit.
 *   - Records and buffers passed in stay the caller's. The library reads or writes
 *     them only during the call and keeps no pointer to them, except for the event
 *     flag and window reference pointers named below.
 *   - Output arguments are written only on success.
 *   - A null pointer where a function must read or write a caller record, buffer or
 *     text is refused with NORVAKLIB_E_PARAMETER: nothing is written and no
 *     instrument is addressed. The only pointers that may be null are the ones a
 *     comment below says may be null.
 *   - Normal mode (NorvakLib_Open): the library does not serialise calls; the host
 *     must not make two calls into the library at the same time. Thread-safe mode
 *     (NorvakLib_OpenThreadSafe): calls that talk to an instrument are run one at a
 *     time; a call that cannot get its turn within about 2 s fails with
 *     NORVAKLIB_E_GUARD_TIMEOUT.
 *   - While a firmware update runs, every call that talks to an instrument fails
 *     with NORVAKLIB_E_UPDATE_RUNNING.
 *
 * What may run beside what
 *   - Thread-safe mode: any function may be called from any thread at any time. The
 *     calls that talk to an instrument take turns; the others (the text and float
 *     functions, NorvakLib_GetDeviceTakt, NorvakLib_GetDeviceMemorySize,
 *     NorvakLib_GetMaxOnlineTime/Records, the checks every call makes before its turn,
 *     the readers of online values) run at once and see the library's records whole:
 *     an identification, a channel list or a series query running on another thread is
 *     seen as before it or as after it, never half done.
 *   - A call that waits for its turn while a firmware update starts is refused with
 *     NORVAKLIB_E_UPDATE_RUNNING, like a call that comes after the start.
 *   - Starts and stops of online mode may meet, from any number of threads. One stop
 *     ends the acquisition thread and releases its transfers; a stop that meets it waits
 *     for that, then finds online mode off (it still sends its stop command and returns
 *     NORVAKLIB_OK). A start and a stop that meet leave the state of the later one:
 *     online mode runs (another start gives NORVAKLIB_E_ONLINE_ACTIVE) or is off.
 *   - Readers of online values (NorvakLib_GetOnlineValues, NorvakLib_GetRawOnlineValues)
 *     may run beside threads that start and stop online mode, in both modes: a transfer
 *     is released only once no reader holds it, and a read that meets a stop or a start
 *     delivers a transfer whole or reports NORVAKLIB_E_NO_ONLINE_VALUES. Two readers at
 *     once are safe too, but share the transfers between them in no fixed order.
 *   - On the acquisition thread (in the event handler) a stop tells the thread to end
 *     and returns at once; a start there is refused with NORVAKLIB_E_ONLINE_ACTIVE;
 *     NorvakLib_PrepareOnline, NorvakLib_ThrowOnlineBuffer and
 *     NorvakLib_DeleteAllThreadBuffer change nothing.
 *   - Normal mode: apart from the readers of online values beside one controlling
 *     thread, the host makes one call at a time.
 *
 * Exported records have fixed little-endian byte layouts; their offsets are part of
 * the interface and are checked at compile time at the end of this header.
 */
#ifndef NORVAKLIB_H
#define NORVAKLIB_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention and symbol export.
 * Define NORVAKLIB_BUILD when building the library itself, NORVAKLIB_STATIC when
 * linking the static library on Windows. */
#if defined(_WIN32)
#define NORVAKLIB_CALL __cdecl
#if defined(NORVAKLIB_BUILD)
#define NORVAKLIB_API __declspec(dllexport)
#elif defined(NORVAKLIB_STATIC)
#define NORVAKLIB_API
#else
#define NORVAKLIB_API __declspec(dllimport)
#endif
#else
#define NORVAKLIB_CALL
#if defined(__GNUC__) || defined(__clang__)
#define NORVAKLIB_API __attribute__((visibility("default")))
#else
#define NORVAKLIB_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------ */
/* Result codes                                                                     */
/* ------------------------------------------------------------------------------ */

/* The 32-bit result of nearly every exported function. */
typedef uint32_t NorvakErrorCode;

/* Success and firmware update phases (reported by NorvakLib_GetFirmwareUpdateStatus). */
#define NORVAKLIB_OK                          0x00000000u /* the operation completed successfully */
#define NORVAKLIB_UPDATE_TRANSFER             0x00000001u /* update: firmware image transfer in progress */
#define NORVAKLIB_UPDATE_FLASH                0x00000002u /* update: instrument programs its flash */
#define NORVAKLIB_UPDATE_RESET                0x00000003u /* update: instrument restarts, reconnection in progress */
#define NORVAKLIB_UPDATE_CANCELED             0x00000004u /* update: cancelled during the transfer */

/* Library and arguments. */
#define NORVAKLIB_E_BUFFER_SIZE               0xE0000001u /* caller's buffer too small */
#define NORVAKLIB_E_DEVICE_INDEX              0xE0000002u /* invalid device index */
#define NORVAKLIB_E_NOT_INITIALIZED           0xE0000003u /* library not open, or already open */
#define NORVAKLIB_E_NOT_OPEN                  0xE0000004u /* library is not open (close) */
#define NORVAKLIB_E_USB_INIT                  0xE0000005u /* USB interface could not be initialised */

/* Instruments and connection. */
#define NORVAKLIB_E_ALREADY_CONNECTED         0xE0000011u /* instrument is already connected */
#define NORVAKLIB_E_NO_INSTRUMENT             0xE0000012u /* no instrument is connected / answers */
#define NORVAKLIB_E_NO_SUCH_SLOT              0xE0000013u /* no instrument with this slot index */
#define NORVAKLIB_E_AUTO_DISCONNECT           0xE0000014u /* instrument(s) were disconnected */
#define NORVAKLIB_E_INSTRUMENT_BUSY           0xE0000015u /* instrument is busy */
#define NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT  0xE0000016u /* connected instrument type is not supported */
#define NORVAKLIB_E_NOT_IDENTIFIED            0xE0000017u /* slot not identified: call NorvakLib_GetDeviceParameter */
#define NORVAKLIB_E_BLACKBOX_MODE             0xE0000018u /* instrument refused blackbox mode */
#define NORVAKLIB_E_NORMAL_MODE               0xE0000019u /* instrument refused normal mode */

/* Online measurement. */
#define NORVAKLIB_E_ONLINE_RATE               0xE0000021u /* invalid rate for online mode */
#define NORVAKLIB_E_ONLINE_CHANNEL            0xE0000022u /* invalid or unconfigured online channel */
#define NORVAKLIB_E_NO_ONLINE_VALUES          0xE0000023u /* no online values waiting */
#define NORVAKLIB_E_ONLINE_ACTIVE             0xE0000024u /* online mode is active */
#define NORVAKLIB_E_EVENT_FLAG_AND_HANDLER    0xE0000025u /* both event flag and event handler given */
#define NORVAKLIB_E_HIGHSPEED_START           0xE0000026u /* invalid parameter or high-speed/raw start refused */
#define NORVAKLIB_E_ONLINE_RECORDS            0xE0000027u /* invalid record count, or permanent run not possible */

/* Series of measurement. */
#define NORVAKLIB_E_SERIES_NUMBER             0xE0000031u /* invalid series number */
#define NORVAKLIB_E_SERIES_EMPTY              0xE0000032u /* series of measurement is empty */
#define NORVAKLIB_E_RECORD_NUMBER             0xE0000033u /* invalid record number */
#define NORVAKLIB_E_RECORDS                   0xE0000034u /* invalid records (range beyond the series) */
#define NORVAKLIB_E_NO_SERIES_SUPPORT         0xE0000035u /* instrument has no series / recording memory */
#define NORVAKLIB_E_SERIES_PARAMETER_UNKNOWN  0xE0000036u /* call NorvakLib_GetParameterOfSeries first */
#define NORVAKLIB_E_BLOCK_SIZE                0xE0000037u /* block exceeds the instrument's send buffer */
#define NORVAKLIB_E_SERIES_LOADING            0xE0000038u /* instrument still loads the series from its card */

/* Communication and common. */
#define NORVAKLIB_E_USB_COMMUNICATION         0xE0000041u /* USB communication error (no reply, write failed) */
#define NORVAKLIB_E_PARAMETER                 0xE0000042u /* common parameter error (also: null pointer) */
#define NORVAKLIB_E_NOT_SUPPORTED_FUNCTION    0xE0000043u /* function not supported by the instrument */
#define NORVAKLIB_E_REJECTED                  0xE0000044u /* function rejected by the instrument */
#define NORVAKLIB_E_GUARD_TIMEOUT             0xE0000045u /* timeout: library in use by another thread */

/* Channel programming. */
#define NORVAKLIB_E_CHANNEL_TYPE              0xE0000050u /* channel type does not fit the instrument */
#define NORVAKLIB_E_VARIABLE                  0xE0000051u /* invalid or unsupported variable */
#define NORVAKLIB_E_UNIT                      0xE0000052u /* invalid or unsupported unit */
#define NORVAKLIB_E_SENSOR_TYPE               0xE0000053u /* sensor type not valid for the channel */
#define NORVAKLIB_E_SIGNAL_TYPE               0xE0000054u /* signal type not valid for the channel */
#define NORVAKLIB_E_MEASURING_METHOD          0xE0000055u /* measuring method not valid for the channel */
#define NORVAKLIB_E_CALIBRATION               0xE0000056u /* invalid or missing calibration values */
#define NORVAKLIB_E_LINEARISATION_MISSING     0xE0000057u /* linearisation table invalid or missing */
#define NORVAKLIB_E_CHANNEL_PARAMETER_UNKNOWN 0xE0000058u /* unknown channel parameter / unconfigured channel */
#define NORVAKLIB_E_CAN_PARAMETER_MISSING     0xE0000059u /* CAN channel without CAN definition */
#define NORVAKLIB_E_CAN_PARAMETER_IGNORED     0xE000005Au /* not a CAN channel: CAN definition ignored */
#define NORVAKLIB_E_LINEARISATION_TABLE       0xE000005Bu /* linearisation table: name, unit or values wrong */
#define NORVAKLIB_E_PROGRAM_CHANNEL           0xE000005Fu /* instrument refused the channel programming */

/* CAN channel definition. */
#define NORVAKLIB_E_CAN_CALCULATION           0xE0000061u /* CanCalculation invalid */
#define NORVAKLIB_E_CAN_SPEC                  0xE0000062u /* CanSpec invalid */
#define NORVAKLIB_E_CAN_DATA_TYPE             0xE0000063u /* DataType invalid */
#define NORVAKLIB_E_CAN_DATA_SIZE             0xE0000064u /* DataSize invalid or DataOfs + DataSize too large */
#define NORVAKLIB_E_CAN_DATA_OFS              0xE0000065u /* DataOfs invalid */
#define NORVAKLIB_E_CAN_DATA_ORDER            0xE0000066u /* DataOrder invalid */
#define NORVAKLIB_E_CAN_OPENMASK              0xE0000067u /* CanOpenmask invalid */
#define NORVAKLIB_E_CAN_VALUES                0xE0000068u /* CanValues invalid */
#define NORVAKLIB_E_CAN_MEASVALUES            0xE0000069u /* Measvalues invalid */
#define NORVAKLIB_E_CAN_SENSORNAME            0xE000006Au /* Sensorname too long */
#define NORVAKLIB_E_PROGRAM_CAN_CHANNEL       0xE000006Fu /* error while programming the CAN channel */

/* Recording memory parameters. */
#define NORVAKLIB_E_MEMORY_CHANNEL            0xE0000071u /* invalid channel for memory */
#define NORVAKLIB_E_SCAN_RATE                 0xE0000072u /* invalid scanning rate */
#define NORVAKLIB_E_MEMORY_TIME               0xE0000073u /* invalid memory time */
#define NORVAKLIB_E_MEMORY_SIZE               0xE0000074u /* memory too small for the recording */
#define NORVAKLIB_E_PRETRIGGER                0xE0000075u /* invalid pretrigger value */
#define NORVAKLIB_E_TRIGGER_LINK              0xE0000076u /* invalid trigger link */
#define NORVAKLIB_E_TRIGGER_CHANNEL           0xE0000077u /* invalid trigger channel */
#define NORVAKLIB_E_TRIGGER_CONDITION         0xE0000078u /* invalid trigger condition */
#define NORVAKLIB_E_TRIGGER_VALUE             0xE0000079u /* invalid trigger value */
#define NORVAKLIB_E_TRIGGER_STATUS            0xE000007Au /* invalid trigger status */
#define NORVAKLIB_E_PROGRAM_MEMORY            0xE000007Fu /* instrument refused the memory parameters */

/* Filters. */
#define NORVAKLIB_E_NO_FILTER                 0xE0000080u /* instrument has no filter settings */
#define NORVAKLIB_E_FILTER_FREQUENCY          0xE0000081u /* invalid frequency mode setting */
#define NORVAKLIB_E_FILTER_GATE_TIME          0xE0000082u /* invalid gate time */
#define NORVAKLIB_E_FILTER_AVERAGE            0xE0000083u /* invalid averaging filter setting */
#define NORVAKLIB_E_FILTER_HARDWARE           0xE0000084u /* invalid hardware filter setting */
#define NORVAKLIB_E_PROGRAM_FILTER            0xE000008Fu /* instrument refused the filter settings */

/* Memory control. */
#define NORVAKLIB_E_START_MEMORY              0xE0000091u /* instrument refused to start recording */
#define NORVAKLIB_E_TRIGGER_KEY               0xE0000092u /* trigger without a trigger-key trigger set */
#define NORVAKLIB_E_DELETE_MEMORY             0xE0000093u /* instrument refused to delete */
#define NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN 0xE0000094u /* start refused: memory parameters unknown */

/* Firmware update. */
#define NORVAKLIB_E_FIRMWARE_FILE_INVALID     0xE00000A1u /* not a firmware file for this instrument */
#define NORVAKLIB_E_UPDATE_NOT_SUPPORTED      0xE00000A2u /* instrument cannot be updated over USB */
#define NORVAKLIB_E_NO_UPDATE_RUNNING         0xE00000A3u /* no update process is running */
#define NORVAKLIB_E_UPDATE_NO_RESPONSE        0xE00000A4u /* no response from the instrument during update */
#define NORVAKLIB_E_FIRMWARE_FILE_ACCESS      0xE00000A5u /* firmware file cannot be opened */
#define NORVAKLIB_E_FIRMWARE_BUFFER           0xE00000A6u /* no buffer for the firmware file */
#define NORVAKLIB_E_FIRMWARE_FILE_READ        0xE00000A7u /* firmware file could not be read whole */
#define NORVAKLIB_E_UPDATE_RUNNING            0xE00000A8u /* update running: all other functions blocked */
#define NORVAKLIB_E_FIRMWARE_TOO_OLD          0xE00000A9u /* firmware file too old for an update */
#define NORVAKLIB_E_UPDATE_INSTRUMENT_UNSUPPORTED 0xE00000AAu /* instrument type not updatable by the library */

/* Bits of the trace mask (NorvakLib_SetDebugMask). Each bit acts on its own. */
#define NORVAKLIB_TRACE_DRIVER_ERRORS   0x0001u /* last-error value after a failed driver request */
#define NORVAKLIB_TRACE_DRIVER_REQUESTS 0x0002u /* one line per driver request, link lines */
#define NORVAKLIB_TRACE_ERRORS          0x0004u /* error line of a function with a non-zero result */
#define NORVAKLIB_TRACE_ENTRY           0x0008u /* entry line of a function */
#define NORVAKLIB_TRACE_ONLINE          0x0010u /* online thread and buffer lines */
#define NORVAKLIB_TRACE_GUARD           0x0080u /* waiting for the call guard (thread-safe mode) */
#define NORVAKLIB_TRACE_TRANSFERS       0x8000u /* USB transfer details */

/* ------------------------------------------------------------------------------ */
/* Exported records                                                                 */
/* ------------------------------------------------------------------------------ */

/* Identification of one instrument, filled by NorvakLib_GetDeviceParameter(Ex).
 * The record is zero-filled before it is filled. 60 bytes. */
typedef struct DeviceParameterRecord {
    uint16_t RecordVersion;     /*  0: always 1 */
    uint16_t DeviceIndex;       /*  2: the slot argument */
    char     DeviceName[32];    /*  4: instrument name, zero-terminated, at most 30 characters */
    uint16_t TypeCode;          /* 36: instrument type code (0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A0..0x72A6, 0x71C0) */
    uint16_t VariantCode;       /* 38: variant code of the identification */
    uint32_t PgsrValue;         /* 40: value the instrument answers to its "PGSR" query, 0 without answer */
    uint16_t FirmwareVersion;   /* 44: firmware version word */
    uint16_t SeriesSupport;     /* 46: non-zero: recording memory with series of measurement */
    uint16_t ReceiveBufferSize; /* 48: bytes the instrument accepts in one command */
    uint16_t SendBufferSize;    /* 50: bytes the instrument sends in one reply */
    uint8_t  ChannelCountA;     /* 52: channels with calibration points (analogue inputs) */
    uint8_t  ChannelCountB;     /* 53: second channel count */
    uint8_t  ChannelCountC;     /* 54: third channel count */
    uint8_t  ChannelCountD;     /* 55: calculated channels of stored series */
    uint8_t  reserved1;         /* 56: 0 */
    uint8_t  AuxByte;           /* 57: identification byte passed on unchanged */
    uint8_t  MinOnlineRate;     /* 58: smallest online rate (ms) the instrument accepts */
    uint8_t  reserved2;         /* 59: 0 */
} DeviceParameterRecord;

/* One entry of the online channel list. 32 bytes. */
typedef struct OnlineChannelEntry {
    uint32_t reserved1;         /*  0: 0 */
    char     Name[5];           /*  4: channel name, zero-terminated, at most 4 characters */
    char     Unit[15];          /*  9: unit, zero-terminated, at most 14 characters (degree sign 0xB0) */
    uint64_t ChannelMask;       /* 24: 1 << i for entry i: the bit that selects this channel
                                       in every online channel mask; 0 = entry not in use */
} OnlineChannelEntry;

/* The online channel list of one instrument, NorvakLib_GetOnlineChannelConfiguration(Ex).
 * Entries in use form a gapless run from entry 0; at most 32 are used, entries 32 to
 * 39 are always zero. 1288 bytes. */
typedef struct OnlineChannelConfiguration {
    uint16_t RecordVersion;            /* 0: 1 once built */
    uint16_t DeviceIndex;              /* 2: the slot argument */
    uint32_t reserved1;                /* 4: 0 */
    OnlineChannelEntry Channels[40];   /* 8: entry i at 8 + 32 * i */
} OnlineChannelConfiguration;

/* Event handler of online measurement (NorvakLib_StartOnlineMode(Ex),
 * NorvakLib_StartRawOnlineMode). Called on the library's acquisition thread after
 * each received transfer with the values decoded from it, as NorvakLib_GetOnlineValues
 * would deliver them: `count` records (0 when decoding failed) of one value per
 * selected channel. `values` points into a buffer of the library (1000 values) that is
 * valid only during the call; copy what you need. The handler must return quickly
 * (it delays the next transfer) and must not call NorvakLib_StopOnlineMode. */
typedef void (NORVAKLIB_CALL *OnlineEventHandler)(uint16_t count, const float *values);

/* Bytes 72 to 117 of a ChannelParameters record of channel type 9 (CAN channel) carry
 * the CAN detail of the channel instead of LinName, LinUnit and the start of LinPoints;
 * bytes 118 to 175 are then 0. */
#define NORVAKLIB_CAN_DETAIL_OFFSET 72u
#define NORVAKLIB_CAN_DETAIL_SIZE   46u

/* The settings of one channel: NorvakLib_GetChannelParameter, NorvakLib_SetChannelParameter,
 * NorvakLib_GetChannelParameterOfSeries and the channel records of a SeriesParameterRecord.
 * 176 bytes. */
typedef struct ChannelParameters {
    uint16_t Header;            /*  0: header of the instrument's channel record */
    uint8_t  ChannelType;       /*  2: 1, 2 analogue; 3 takes signal 6; 4 takes signal 7; 5 frequency;
                                       6, 7 further inputs; 8 channels 24/25; 9 CAN channel */
    uint8_t  ChannelNo;         /*  3: channel number */
    uint8_t  AuxValue;          /*  4: 255 for instrument channels; a number from series data */
    uint8_t  ChannelByte;       /*  5: per-channel byte of the instrument, not interpreted */
    char     Variable[5];       /*  6: symbol of the measured quantity, zero-terminated */
    char     Unit[11];          /* 11: unit, zero-terminated */
    char     Description[20];   /* 22: free text, zero-terminated */
    uint8_t  SensorType;        /* 42: 1 analogue, 2 switching, 3 frequency/pulse, 4 CAN, 0 none */
    uint8_t  SignalType;        /* 43: 1 "0-20 mA", 2 "4-20 mA", 3 "0-10 V", 4 "+-10 V", 5 "0.5/4.5V",
                                       6 "+-48 VDC", 7 "+-2 ADC", 8 "1-5V", 9..11 frequency signals */
    uint8_t  MeasuringMethod;   /* 44: 1 linear, 2 linearisation table, 3..20 CAN methods,
                                       11 CAN channel with separate CAN definition */
    uint8_t  reserved1[3];      /* 45: 0 */
    float    RangeLow;          /* 48: measured value at the low end of the range */
    float    RangeHigh;         /* 52: measured value at the high end (scale factor of frequency inputs) */
    float    Offset;            /* 56: counts subtracted before scaling */
    float    GainLow;           /* 60: units per count below the zero point (+-10 V) */
    float    Gain;              /* 64: units per count */
    float    ZeroCorrection;    /* 68: subtracted from a linearly scaled value */
    char     LinName[13];       /* 72: name of the linearisation table, zero-terminated */
    char     LinUnit[11];       /* 85: unit of the linearisation table, zero-terminated */
    float    LinPoints[10][2];  /* 96: linearisation points: [i][0] first value, [i][1] second value */
} ChannelParameters;

/* The CAN definition of a CAN channel. Fields named CanField... are carried between
 * instrument and caller without being interpreted. 52 bytes. */
typedef struct CanChannelParameters {
    uint16_t CanField0;         /*  0 */
    uint8_t  CanField2;         /*  2 */
    uint8_t  CanCalculation;    /*  3: 0 or 1 */
    uint32_t CanField4;         /*  4 */
    uint8_t  CanSpec;           /*  8: 0 or 1 */
    uint8_t  CanField9;         /*  9 */
    uint8_t  DataType;          /* 10: 0 to 4; 2 counts DataOfs/DataSize in bits, others in bytes */
    uint8_t  DataSize;          /* 11: 1 to 64 bits (type 2) or 1 to 8 bytes */
    uint8_t  DataOfs;           /* 12: 0 to 63 bits (type 2) or 0 to 7 bytes */
    uint8_t  DataOrder;         /* 13: 0 or 1 */
    uint8_t  CanOpenmask;       /* 14: 0 to 3 */
    uint8_t  CanField15;        /* 15 */
    uint16_t CanField16;        /* 16 */
    uint8_t  CanField18;        /* 18 */
    uint8_t  CanField19;        /* 19 */
    uint32_t CanValues[2];      /* 20: two raw values of the scaling */
    float    Measvalues[2];     /* 28: the two measured values they stand for */
    char     Sensorname[16];    /* 36: zero-terminated, at most 15 characters */
} CanChannelParameters;

/* Parameters of a stored series, NorvakLib_GetParameterOfSeries. 4600 bytes. */
typedef struct SeriesParameterRecord {
    uint16_t RecordVersion;          /*   0: always 1 */
    uint16_t DeviceIndex;            /*   2: the slot argument */
    uint16_t SeriesNumber;           /*   4: the series argument */
    char     SeriesName[12];         /*   6: name from the last directory read; a 12-character
                                               name has no terminator */
    uint8_t  reserved1[34];          /*  18: 0 */
    uint16_t HeaderWord;             /*  52: header value of the series */
    uint16_t HeaderByte1;            /*  54: header byte, widened */
    uint16_t HeaderByte2;            /*  56: header byte, widened */
    uint16_t HeaderByte3;            /*  58: header byte, widened */
    uint16_t HeaderByte4;            /*  60: header byte, widened */
    uint16_t SeriesChannelCount;     /*  62: number of channels of the series */
    uint32_t SampleInterval;         /*  64: interval between records in microseconds (mod 2^32) */
    uint32_t RecordCount;            /*  68: number of stored records */
    uint32_t HeaderLong;             /*  72: header value of the series */
    char     SeriesText[300];        /*  76: text of the series, zero-terminated */
    ChannelParameters Channels[24];  /* 376: record i for channel index i of the series */
} SeriesParameterRecord;

/* One trigger of the recording memory. 8 bytes. */
typedef struct MemoryTrigger {
    uint8_t  Status;            /* 0: 0 off, 1 on the value of Channel, 3 trigger key */
    uint8_t  Condition;         /* 1: trigger condition, 0 or 1 */
    uint16_t Channel;           /* 2: trigger channel (Status 1) */
    uint32_t Value;             /* 4: threshold, 32 bits passed through unchanged */
} MemoryTrigger;

/* Parameters of the recording memory, NorvakLib_Get/SetMemoryParameter. The 64-bit
 * mask sits at offset 4, so the record is packed. 40 bytes. */
#pragma pack(push, 1)
typedef struct MemoryParameters {
    uint16_t Header;            /*  0: first byte of the instrument's parameter block */
    uint16_t DeviceIndex;       /*  2: the slot (written by Get, ignored by Set) */
    uint64_t MemoryChannelMask; /*  4: channels to record, bit i = channel i; Get: see below */
    uint32_t ScanInterval;      /* 12: time between two records, microseconds */
    uint32_t MemoryTime;        /* 16: recording time, seconds */
    uint16_t Pretrigger;        /* 20: share recorded before the trigger, percent */
    uint16_t TriggerLink;       /* 22: how trigger 2 combines with trigger 1; 0 = trigger 2 unused */
    MemoryTrigger Trigger1;     /* 24 */
    MemoryTrigger Trigger2;     /* 32 */
} MemoryParameters;
#pragma pack(pop)

/* Input filter settings, NorvakLib_Get/SetFilterParameter. 132 bytes. */
typedef struct FilterParameters {
    uint16_t FilterHeader;               /*  0: byte 0 of the instrument's filter image */
    uint16_t FrequencyMode[8];           /*  2: mode code of each frequency input */
    uint16_t GateTime[8];                /* 18: gate time of each frequency input */
    uint16_t AverageFilter[24];          /* 34: averaging setting of each input */
    uint16_t HardwareFilter;             /* 82: instrument-wide hardware filter code */
    uint16_t ChannelHardwareFilter[24];  /* 84: hardware filter code of each input */
} FilterParameters;

/* ------------------------------------------------------------------------------ */
/* Session and texts                                                                */
/* ------------------------------------------------------------------------------ */

/** Opens the library session in normal (not serialised) mode.
 *  Clears the device table and all instrument tables, sets the trace mask to 0 and
 *  selects the USB interface. On an open session it returns NORVAKLIB_E_NOT_INITIALIZED
 *  and keeps tables, trace mask and mode. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_Open(void);

/** Opens the session like NorvakLib_Open, then switches to thread-safe mode (also when
 *  the open itself failed) and returns the open's result. In thread-safe mode calls
 *  that talk to an instrument run one at a time; a call that waits longer than about
 *  2 s fails with NORVAKLIB_E_GUARD_TIMEOUT. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_OpenThreadSafe(void);

/** Closes the session. Instruments stay connected and tables keep their contents:
 *  call NorvakLib_Disconnect first. NORVAKLIB_E_NOT_OPEN on a closed session,
 *  NORVAKLIB_E_UPDATE_RUNNING while a firmware update runs and
 *  NORVAKLIB_E_ONLINE_ACTIVE while online mode runs (the session stays open and
 *  nothing changes). After NorvakLib_Connect or NorvakLib_Disconnect online mode
 *  runs nowhere, so the close succeeds unless an update runs. Once it has succeeded no
 *  thread of the library is left (threads that ended by themselves are joined), and
 *  the library may be unloaded. Not serialised. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_Close(void);

/** Copies the version text "NorvakLibrary Version 3.11  Build 042" and its zero byte
 *  (37 bytes) to `text`, a buffer of `size` bytes.
 *  A `size` below 37 gives NORVAKLIB_E_BUFFER_SIZE, also on a closed session.
 *  `text` must not be null; it is written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetVersion(char *text, uint16_t size);

/** Replaces the trace mask (NORVAKLIB_TRACE_... bits). Needs an open session; opening
 *  resets the mask to 0, so set it after NorvakLib_Open. Trace lines go to the
 *  platform's debugger output. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_SetDebugMask(uint32_t mask);

/** Writes the number of attached instruments (0 to 6; 1 when TCP is selected) to
 *  `*count`. `count` must not be null; written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetNumberOfDevices(uint16_t *count);

/** Returns the text of result code `code`, cut to at most `maxLength` characters.
 *  An unknown code gives the empty text. The result is never null and must not be
 *  written or freed by the caller:
 *  - a text of at most `maxLength` characters is returned as a pointer into a constant
 *    table; it stays valid and unchanged for the life of the library;
 *  - a longer text is cut in the calling thread's truncation area (200 bytes, one per
 *    thread); that pointer is overwritten by the next truncating call of
 *    NorvakLib_GetErrorText or NorvakLib_GetErrorTextE from the same thread, and is
 *    valid only as long as that thread runs. Other threads' calls never change it.
 *    Copy it if you keep it or hand it to another thread.
 *  Needs no open session. Returns a text pointer, not a NorvakErrorCode. */
NORVAKLIB_API char *NORVAKLIB_CALL NorvakLib_GetErrorText(uint32_t code, uint16_t maxLength);

/** Copies the text of result code `code` with its zero byte into `text`, a buffer of
 *  `size` bytes. When the text does not fit (it has `size` characters or more) the
 *  buffer receives its first `size` - 1 characters and a zero byte (unused bytes
 *  zeroed) and the result is NORVAKLIB_E_BUFFER_SIZE; a cut text also changes the
 *  calling thread's truncation area of NorvakLib_GetErrorText. With `size` 0 nothing is written
 *  and the result is NORVAKLIB_E_BUFFER_SIZE. `text` must not be null.
 *  Needs no open session. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetErrorTextE(uint32_t code, char *text,
                                                                 uint16_t size);

/* ------------------------------------------------------------------------------ */
/* Link: interface selection, raw endpoint access, float packing                    */
/* ------------------------------------------------------------------------------ */

/** Selects how NorvakLib_Connect reaches instruments: `kind` 0 USB, any other value
 *  TCP (port 4000 of `address`, a dotted IPv4 text). `address` and `greeting` (a text
 *  sent unframed right after connecting) are copied, at most 19 characters each (longer
 *  texts are cut); they must not be null (NORVAKLIB_E_PARAMETER, nothing stored).
 *  `windowRef` points to a caller-owned 32-bit window handle that receives socket
 *  notifications (Windows: message 0x3C13 when data arrives; the library polls the
 *  socket itself and needs no message handling). The library keeps the pointer (not
 *  the handle) and reads the handle through it at every TCP connect, so it must stay
 *  valid as long as TCP is selected. It may be null, and the handle may be 0: then no
 *  notification is asked for.
 *  Needs no open session, but NorvakLib_Open resets `kind` to USB (the other settings
 *  stay). NORVAKLIB_E_UPDATE_RUNNING while a firmware update runs (nothing is stored:
 *  the update reconnects over the interface it started with). Otherwise always
 *  NORVAKLIB_OK. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_SetInterface(uint32_t kind, uint32_t *windowRef,
                                                                const char *address,
                                                                const char *greeting);

/** Sends `len` raw bytes of `data` to the instrument's command pipe (or as a vendor
 *  control request when that pipe is not open). Works before identification. A write
 *  that reports another byte count gives NORVAKLIB_E_USB_COMMUNICATION; no retry.
 *  More bytes than the library's 1000-byte command buffer are refused and nothing is
 *  sent. `data` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_IoWrite(uint16_t slot, const uint8_t *data,
                                                           uint16_t len);

/** As NorvakLib_IoWrite, but always as a vendor control request on endpoint 0. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_IoWriteEP0(uint16_t slot, const uint8_t *data,
                                                              uint16_t len);

/** One raw read from the instrument's reply pipe (or by vendor control request when
 *  that pipe is not open). Works before identification.
 *  `*count` receives the read's 16-bit result: the received byte count + 2 for a reply,
 *  0 when nothing came (result NORVAKLIB_OK), 0xFFFF after a stalled pipe was reset.
 *  That many bytes go to `data` (a reply of n bytes is followed by the 2 bytes that lie
 *  behind it in the library's reply buffer). When `*count` exceeds `size` the result is
 *  NORVAKLIB_E_BUFFER_SIZE and only `size` bytes are copied; `*count` and `data` are
 *  written in that case too. `data` and `count` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_IoRead(uint16_t slot, uint8_t *data,
                                                          uint16_t *count, uint16_t size);

/** As NorvakLib_IoRead, but always by vendor control request on endpoint 0. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_IoReadEP0(uint16_t slot, uint8_t *data,
                                                             uint16_t *count, uint16_t size);

/** Writes the 4 bytes of `value` (IEEE single precision, low byte first) to `buffer`.
 *  Needs no session. `buffer` must not be null; otherwise always NORVAKLIB_OK. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_FloatToBuffer(uint8_t *buffer, float value);

/** Returns the float whose 4 bytes (low byte first) are at `buffer`. Needs no session.
 *  Returns a float, not a NorvakErrorCode; a null `buffer` gives 0.0f. */
NORVAKLIB_API float NORVAKLIB_CALL NorvakLib_BufferToFloat(const uint8_t *buffer);

/* ------------------------------------------------------------------------------ */
/* Instruments                                                                      */
/* ------------------------------------------------------------------------------ */

/** Finds the instruments over the selected interface and puts them into slots 0 up;
 *  then switches the instrument of slot 0 into blackbox mode (`mode` not 0) or normal
 *  mode (`mode` 0). Clears the online channel lists, the series tables and the
 *  calibration tables; every slot is unidentified afterwards. Calling it again while
 *  connected sets everything up anew.
 *  Online mode, wherever it runs, is stopped first, as NorvakLib_StopOnlineMode on its
 *  slot would (the stop command is sent, its thread ends, its values are released),
 *  before any handle is closed; this also holds when the instrument has been
 *  unplugged and the connect then finds nothing, so NorvakLib_Close succeeds after it.
 *  While a firmware update runs, NORVAKLIB_E_UPDATE_RUNNING before anything changes
 *  (no enumeration; the selected instrument, its handles and the tables stay as they
 *  were; no error line). NORVAKLIB_E_NO_INSTRUMENT when nothing is found.
 *  With TCP selected it opens the connection (closing an earlier one first), sends the
 *  greeting and probes the peer; NORVAKLIB_E_NO_INSTRUMENT when no connection is made
 *  or the probe gets no answer. The connection stays open until the next connect. The
 *  mode switch is a command exchange, which does not run over TCP: it reaches a USB
 *  instrument still attached from an earlier USB connect, and otherwise fails with
 *  NORVAKLIB_E_USB_COMMUNICATION although the TCP link is open.
 *  Not serialised: do not call it while another thread uses an instrument. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_Connect(uint32_t mode);

/** Stops online mode on all slots, switches back to normal mode when the last connect
 *  asked for blackbox mode, and closes all instrument handles. Identification records
 *  are kept. Online mode ends also where its stop fails (an unplugged instrument):
 *  its thread has ended before any handle is closed, so NorvakLib_Close succeeds
 *  after it. NORVAKLIB_E_UPDATE_RUNNING during a firmware update, before anything
 *  changes (nothing is stopped or closed). */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_Disconnect(void);

/** Identifies the instrument of `slot` and fills `*record` (zero-filled first).
 *  Must be called once per slot after connecting before any other instrument function
 *  accepts the slot. `record` must not be null; written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetDeviceParameter(uint16_t slot,
                                                                      DeviceParameterRecord *record);

/** Identifies the currently selected instrument (the slot that the last instrument call
 *  selected; `slot` is only copied into DeviceIndex) from `replyImage`, or by asking the
 *  instrument when `replyImage` is null, and fills `*record`. `replyImage` has one
 *  leading byte, which is skipped, followed by the identification reply; it is read
 *  during the call only and may be null. No session or slot checks and not serialised.
 *  `record` must not be null; written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetDeviceParameterEx(uint16_t slot,
                                                                        DeviceParameterRecord *record,
                                                                        const uint8_t *replyImage);

/** Returns the memory size reported by the currently selected instrument (the slot
 *  that the last instrument call selected); 0 when it has not been identified.
 *  No checks. Returns the size itself, not a NorvakErrorCode. */
NORVAKLIB_API uint32_t NORVAKLIB_CALL NorvakLib_GetDeviceMemorySize(void);

/** Writes the seconds per clock tick of the instrument of `slot` to `*takt`.
 *  Not serialised. Unlike other functions it writes `*takt` also when the result is
 *  NORVAKLIB_E_NO_SUCH_SLOT, as long as `slot` is below 6 (0 for a cleared slot).
 *  `takt` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetDeviceTakt(uint16_t slot, float *takt);

/* ------------------------------------------------------------------------------ */
/* Online measurement                                                               */
/* ------------------------------------------------------------------------------ */

/** Reads the instrument's online channel list, keeps it for the slot (online starts and
 *  actual values check channel masks against it) and copies all 1288 bytes to `*record`.
 *  `record` must not be null; on failure neither the kept list nor `*record` changes.
 *  NORVAKLIB_E_ONLINE_ACTIVE while online mode runs (the acquisition thread owns the
 *  instrument's replies). */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetOnlineChannelConfiguration(
    uint16_t slot, OnlineChannelConfiguration *record);

/** Builds the slot's online channel list from `image` instead of asking the instrument
 *  and copies it to `*record`. `image` has one leading byte, which is skipped, followed
 *  by the reply bytes; `length` is the number of reply bytes + 2. A null `image` or a
 *  `length` of 2 or less gives an empty list. No session or slot checks, not serialised.
 *  A slot of 6 or more gives NORVAKLIB_E_NO_SUCH_SLOT and a null `record`
 *  NORVAKLIB_E_PARAMETER, with nothing written; otherwise always NORVAKLIB_OK. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetOnlineChannelConfigurationEx(
    uint16_t slot, OnlineChannelConfiguration *record, const uint8_t *image, uint16_t length);

/** Computes the longest high-speed online run, in whole minutes, for `channelMask` and
 *  `rate` (ms); 0 means no limit applies. `*minutes` is set to 0 first, whatever the
 *  outcome. Talks to no instrument. `minutes` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetMaxOnlineTime(uint16_t slot,
                                                                    uint64_t channelMask,
                                                                    uint32_t rate,
                                                                    uint16_t *minutes);

/** Computes the largest record count of a high-speed online run for `channelMask` and
 *  `rate` (ms); 0 means no limit applies. `*records` is set to 0 first, whatever the
 *  outcome. Talks to no instrument. `records` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetMaxOnlineRecords(uint16_t slot,
                                                                       uint64_t channelMask,
                                                                       uint32_t rate,
                                                                       uint32_t *records);

/** Starts online measurement of the channels in `channelMask` (bits of the slot's online
 *  channel list) at an interval of `rate` ms, without a record limit.
 *  Needs the channel list: call NorvakLib_GetOnlineChannelConfiguration for the slot
 *  first; a mask bit of an entry the kept list does not have (every bit, before the list
 *  has been read) gives NORVAKLIB_E_ONLINE_CHANNEL.
 *  `rate` 10 or more (a multiple of 10) selects normal mode; below 10 high-speed mode.
 *  Only one instrument can be online at a time.
 *  Notification: give at most one of `eventFlag` and `eventHandler`
 *  (NORVAKLIB_E_EVENT_FLAG_AND_HANDLER otherwise); both may be null, then poll
 *  NorvakLib_GetOnlineValues. The library keeps `eventFlag` and stores the 32-bit
 *  value 1 through it from its acquisition thread after each transfer (the caller
 *  resets it); it must stay valid until NorvakLib_StopOnlineMode has returned.
 *  `eventHandler` is called on the acquisition thread (see OnlineEventHandler).
 *  A start that fails (also one the instrument refuses) leaves online mode off. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_StartOnlineMode(uint16_t slot,
                                                                   uint64_t channelMask,
                                                                   uint32_t rate,
                                                                   uint32_t *eventFlag,
                                                                   OnlineEventHandler eventHandler);

/** As NorvakLib_StartOnlineMode with a record count: `records` 0 means a permanent run.
 *  Needs the channel list read first, as NorvakLib_StartOnlineMode does.
 *  High-speed runs at 1 to 3 ms with many channels need a count within the instrument's
 *  capacity (NORVAKLIB_E_ONLINE_RECORDS otherwise; see NorvakLib_GetMaxOnlineRecords). */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_StartOnlineModeEx(uint16_t slot,
                                                                     uint64_t channelMask,
                                                                     uint32_t rate,
                                                                     uint32_t records,
                                                                     uint32_t *eventFlag,
                                                                     OnlineEventHandler eventHandler);

/** Stops normal, high-speed and raw online mode on the instrument of `slot`, waits for
 *  the acquisition thread to end and releases all waiting transfers (unread values are
 *  lost). After it returns the library no longer touches the event flag or calls the
 *  event handler. NORVAKLIB_E_USB_COMMUNICATION when the stop command could not be
 *  written; online mode is off all the same. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_StopOnlineMode(uint16_t slot);

/** Decodes the oldest waiting transfer into `values` (a buffer of `bufferBytes` bytes)
 *  and releases it: one call, one transfer. The values are records of one float per
 *  selected channel in ascending channel order; `*count` receives the number of records
 *  and is set to 0 also on failure. NORVAKLIB_E_NO_ONLINE_VALUES when nothing waits
 *  (read until then). NORVAKLIB_E_BUFFER_SIZE when the transfer did not fit: the values
 *  that fit are written and the rest of the transfer is lost. NORVAKLIB_E_ONLINE_CHANNEL
 *  when the channel mask selects no channel (NorvakLib_PrepareOnline); the transfer stays.
 *  High-speed readings are converted with the channel settings that the start read:
 *  analogue counts through the calibration points of inputs 0 to 7; an analogue input
 *  from channel 8 on has no calibration points, so its counts are taken from a zero
 *  point of 0 and scaled by the channel's Offset, Gain and range like any other input.
 *  A +-10 V channel whose GainLow is 0 (the 0x7140 reports none) uses Gain on both
 *  sides of its zero point. With channels 8 and 9 both selected, channel 9 is decoded
 *  from channel 8's reading (the instrument sends one reading for the pair).
 *  Do not read from two threads at once, nor while an event handler is installed.
 *  `values` and `count` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetOnlineValues(uint16_t slot, float *values,
                                                                   uint16_t bufferBytes,
                                                                   uint16_t *count);

/** Sets up the transfer list and the decoding state without starting online mode, for
 *  transfers the caller supplies with NorvakLib_ThrowOnlineBuffer: the channel mask,
 *  the raw record size of NorvakLib_GetRawOnlineValues, the value form (`highSpeed`
 *  not 0: 4-byte raw readings, else 3-byte packed values) and the event flag. From then
 *  until the next NorvakLib_Open the readers do not check their slot argument.
 *  `eventFlag` may be null; it is kept like the flag of an online start. No checks;
 *  while an acquisition thread runs it changes nothing. Always NORVAKLIB_OK. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_PrepareOnline(uint64_t channelMask,
                                                                 uint32_t rawRecordSize,
                                                                 uint32_t *eventFlag,
                                                                 uint8_t highSpeed);

/** Appends `length` bytes of `data` (from `data` + 1 when `skipFirst` is not 0) to the
 *  transfer list as one transfer; the bytes are copied. Then stores 1 through the kept
 *  event flag, if any. A null `data` or a `length` of 0 appends nothing; a block holds
 *  at most 4002 bytes (a longer transfer is cut to its first 4002). No checks; while an
 *  acquisition thread runs it does nothing. No result. */
NORVAKLIB_API void NORVAKLIB_CALL NorvakLib_ThrowOnlineBuffer(const uint8_t *data, uint32_t length,
                                                          uint8_t skipFirst);

/** Releases every waiting transfer. No checks; while an acquisition thread runs it does
 *  nothing (NorvakLib_StopOnlineMode releases them). No result. */
NORVAKLIB_API void NORVAKLIB_CALL NorvakLib_DeleteAllThreadBuffer(void);

/** Reads one current value of each channel in `channelMask` (bits of the slot's online
 *  channel list) into `values`, in ascending channel order; `bufferBytes` must hold 4
 *  bytes per selected channel (NORVAKLIB_E_BUFFER_SIZE).
 *  Needs the channel list: call NorvakLib_GetOnlineChannelConfiguration for the slot
 *  first. A channel not in the kept list (every channel, before the list has been read)
 *  gives NORVAKLIB_E_CHANNEL_PARAMETER_UNKNOWN, without an error trace line. A call that cannot get its turn reports
 *  NORVAKLIB_E_USB_COMMUNICATION. An instrument that does not answer leaves `values`
 *  untouched and still gives NORVAKLIB_OK. `values` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetActualValues(uint16_t slot,
                                                                   uint64_t channelMask,
                                                                   float *values,
                                                                   uint16_t bufferBytes);

/** Copies the instrument's raw actual-value reply to `buffer` (`bufferBytes` bytes) and
 *  writes the number of 16-bit words copied to `*count`, which is set to 0 first.
 *  Only instrument type 0x5E0C (NORVAKLIB_E_NOT_SUPPORTED_FUNCTION otherwise). The copy
 *  holds the received bytes and the 2 bytes behind them in the library's reply buffer.
 *  A reply that does not fit gives NORVAKLIB_E_BUFFER_SIZE with `buffer` filled to its
 *  size. `buffer` and `count` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetActualRawValues(uint16_t slot,
                                                                      uint8_t *buffer,
                                                                      uint16_t bufferBytes,
                                                                      uint16_t *count);

/** Starts raw online mode: sends the raw start command with `commandByte1` and
 *  `commandByte2` unchanged and collects undecoded transfers. `recordSize` is the size
 *  of one raw record, 2 or more (NORVAKLIB_E_HIGHSPEED_START otherwise). `eventFlag` and
 *  `eventHandler` work and are kept as for NorvakLib_StartOnlineMode, but both may be
 *  given (then only the flag is used); the handler receives the data decoded as
 *  high-speed records of channels 0 to 3. End it with NorvakLib_StopOnlineMode. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_StartRawOnlineMode(uint16_t slot,
                                                                      uint8_t commandByte1,
                                                                      int32_t recordSize,
                                                                      uint8_t commandByte2,
                                                                      uint32_t *eventFlag,
                                                                      OnlineEventHandler eventHandler);

/** Copies the oldest waiting transfer, undecoded, to `buffer` and releases it; `*count`
 *  receives the number of whole raw records in it (set to 0 also on failure). A transfer
 *  of k records arrives as k * recordSize + 1 bytes. Never writes beyond `bufferBytes`:
 *  a transfer that does not fit is copied as far as it fits, `*count` counts the whole
 *  records copied, the result is NORVAKLIB_E_BUFFER_SIZE and the transfer is released.
 *  NORVAKLIB_E_NO_ONLINE_VALUES when nothing waits. `buffer` and `count` must not be
 *  null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetRawOnlineValues(uint16_t slot,
                                                                      uint8_t *buffer,
                                                                      uint32_t bufferBytes,
                                                                      uint16_t *count);

/* ------------------------------------------------------------------------------ */
/* Stored series of measurement                                                     */
/* ------------------------------------------------------------------------------ */

/** Lists the series stored in the instrument: entry n (13 bytes at `names` + 13 * n)
 *  is the name of series n, zero-terminated (at most 12 characters; " " for a series
 *  without a name). `size` is the buffer size in bytes; the buffer needs 13 bytes per
 *  series and is never written beyond `size`. A directory longer than `size` gives
 *  NORVAKLIB_E_BUFFER_SIZE together with the names that fit. The names are also kept
 *  for NorvakLib_GetParameterOfSeries. `names` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetNamesOfSeries(uint16_t slot, char *names,
                                                                    uint16_t size);

/** Reads the parameters of series `series` (0-based) into `*record` and prepares the
 *  reading of its records: call it before NorvakLib_GetRecordsOfSeries. The name comes
 *  from the last NorvakLib_GetNamesOfSeries of the slot (zeros when none since
 *  connecting). NORVAKLIB_E_SERIES_EMPTY for a series without records (`*record` not
 *  written). A failure of the final layout query is reported although `*record` has
 *  already been written. `record` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetParameterOfSeries(uint16_t slot,
                                                                        uint16_t series,
                                                                        SeriesParameterRecord *record);

/** Reads the settings that channel `channel` (index among the series' channels) had when
 *  series `series` was recorded, into `*params`. Only the fields the instrument reports
 *  are written; every other field keeps its value, so clear the record first. Result
 *  NORVAKLIB_OK also when the instrument does not answer, for a `channel` beyond the
 *  series' recorded channels and on type 0x7140; `*params` is then unchanged. `params`
 *  must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetChannelParameterOfSeries(
    uint16_t slot, uint16_t series, uint16_t channel, ChannelParameters *params);

/** Reads `count` records of series `series` from record number `first` (1-based) and
 *  writes them to `values` as floats: per record one value per delivered channel, in
 *  ascending channel order. The series must be the one whose parameters were read last
 *  (NORVAKLIB_E_SERIES_PARAMETER_UNKNOWN otherwise). `size` (bytes) must hold
 *  SeriesChannelCount * count * 4 and one value per delivered channel and record
 *  (NORVAKLIB_E_BUFFER_SIZE); SeriesChannelCount * count * 4 must not exceed the
 *  instrument's send buffer, nor may the instrument's reply exceed 4000 bytes
 *  (NORVAKLIB_E_BLOCK_SIZE). NORVAKLIB_E_SERIES_LOADING: the instrument still loads the
 *  series from its card (ask again). `values` is never written beyond `size`, and
 *  written only on success. `values` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetRecordsOfSeries(uint16_t slot,
                                                                      uint16_t series,
                                                                      float *values,
                                                                      uint16_t size,
                                                                      uint32_t first,
                                                                      uint16_t count);

/* ------------------------------------------------------------------------------ */
/* Channel configuration                                                            */
/* ------------------------------------------------------------------------------ */

/** Reads the settings of channel `channel` (0 to 39; other numbers give
 *  NORVAKLIB_E_PARAMETER before anything is sent) into `*params` (zero-filled first) and,
 *  for a CAN channel (ChannelType 9, not on type 0x7140), its CAN definition into `*can`.
 *  `can` may be null; it is left untouched for other channels. `params` must not be
 *  null; both are written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetChannelParameter(uint16_t slot,
                                                                       uint16_t channel,
                                                                       ChannelParameters *params,
                                                                       CanChannelParameters *can);

/** As NorvakLib_GetChannelParameter without a CAN definition. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetChannelParameter2(uint16_t slot,
                                                                        uint16_t channel,
                                                                        ChannelParameters *params);

/** Programs channel `channel` from `*params`. The scaling (Offset, GainLow, Gain) is
 *  computed by the library from the range and the instrument's calibration; those
 *  fields, Header, ChannelNo, AuxValue and ChannelByte of `*params` are ignored.
 *  `can` may be null; a CAN channel with MeasuringMethod 11 needs it
 *  (NORVAKLIB_E_CAN_PARAMETER_MISSING), and a given `*can` is checked even for other
 *  channels. `params` must not be null. Neither record is written. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_SetChannelParameter(
    uint16_t slot, uint16_t channel, const ChannelParameters *params,
    const CanChannelParameters *can);

/** As NorvakLib_SetChannelParameter without a CAN definition. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_SetChannelParameter2(
    uint16_t slot, uint16_t channel, const ChannelParameters *params);

/* ------------------------------------------------------------------------------ */
/* Recording memory                                                                 */
/* ------------------------------------------------------------------------------ */

/** Reads the recording memory parameters into `*params` (zero-filled first). The
 *  channel mask holds what the instrument's block holds: bits 0 to 15 on the 0x71C0 and
 *  0x7140, 0 to 31 on the 0x93B0, 0 to 63 on the 0xA4D0; the other bits stay 0. A write
 *  of what was read leaves the instrument's parameters as they were. `params` must not
 *  be null; written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetMemoryParameter(uint16_t slot,
                                                                      MemoryParameters *params);

/** Checks and writes the recording memory parameters of `*params` (DeviceIndex is
 *  ignored). A refused write leaves the instrument unchanged. `params` must not be
 *  null; it is not written. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_SetMemoryParameter(uint16_t slot,
                                                                      const MemoryParameters *params);

/** Starts a recording. The slot's memory parameters must have been read or written since
 *  NorvakLib_Open (NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN). With a trigger-key trigger the
 *  recording then waits for NorvakLib_TriggerMemory. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_StartMemory(uint16_t slot);

/** Triggers a recording that waits for the trigger key; NORVAKLIB_E_TRIGGER_KEY when the
 *  current memory parameters have no trigger-key trigger. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_TriggerMemory(uint16_t slot);

/** Stops the recording (a recording still waiting for the trigger key is triggered and
 *  stopped). */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_StopMemory(uint16_t slot);

/** Writes the recording status to `*status`: 0xFFFF when no recording runs, else the
 *  instrument's 16-bit status value. `status` must not be null; written only on
 *  success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetMemoryStatus(uint16_t slot, uint16_t *status);

/** Deletes stored recordings: `mode` 0 all of them, `mode` 1 the one with index `series`
 *  (0-based, 0 to 254: the instrument addresses one recording by its index + 1 in a
 *  byte, so index 255 is refused rather than sent as the selector of all of them); any
 *  other mode, or `mode` 1 with `series` 255, gives NORVAKLIB_E_PARAMETER and sends
 *  nothing. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_DeleteMemory(uint16_t slot, uint16_t mode,
                                                                uint8_t series);

/* ------------------------------------------------------------------------------ */
/* Filters and refresh                                                              */
/* ------------------------------------------------------------------------------ */

/** Reads the input filter settings into `*filters` (types 0x93B0 and 0xA4D0; 0x7140 gives
 *  NORVAKLIB_E_NO_FILTER, other types NORVAKLIB_E_NOT_SUPPORTED_FUNCTION).
 *  `filters` must not be null; written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetFilterParameter(uint16_t slot,
                                                                      FilterParameters *filters);

/** Reads the instrument's filter settings afresh, puts the checked settings of
 *  `*filters` into them and writes them back; settings the record does not carry stay
 *  as the instrument had them. When a value fails its check nothing is sent and the
 *  code of the last failing check is returned. NORVAKLIB_E_PROGRAM_FILTER when the
 *  instrument refuses the settings twice. `filters` must not be null; it is not
 *  written. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_SetFilterParameter(uint16_t slot,
                                                                      const FilterParameters *filters);

/** Sends the instrument its refresh command and writes the value byte of its answer
 *  (0 to 255; the third byte, after the status byte and one unused byte) to `*result`
 *  as a 64-bit value (upper 32 bits 0). An accepted refresh always takes the command
 *  twice and reports the value of the second answer. NORVAKLIB_E_REJECTED when the
 *  instrument refuses, NORVAKLIB_E_NOT_SUPPORTED_FUNCTION when it does not answer.
 *  Every identified instrument gets the command. `result` must not be null; written
 *  only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_AXSR_Refresh(uint16_t slot, uint64_t *result);

/* ------------------------------------------------------------------------------ */
/* Firmware update                                                                  */
/* ------------------------------------------------------------------------------ */

/** Reads the firmware file `path` and copies its version text to `version`, which must
 *  hold 64 bytes: the text is cut at 63 characters and always zero-terminated. The file
 *  is only read, during the call. Needs no session or instrument.
 *  NORVAKLIB_E_FIRMWARE_FILE_INVALID when the file carries no version. `path` and
 *  `version` must not be null; `version` is written only on success. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetFirmwareVersionFromFile(const char *path,
                                                                              char *version);

/** Starts replacing the firmware of the instrument of `slot` (type 0x7140 only,
 *  NORVAKLIB_E_UPDATE_NOT_SUPPORTED otherwise; NORVAKLIB_E_UPDATE_INSTRUMENT_UNSUPPORTED
 *  for an instrument whose receive buffer is below 10 bytes) with the file `path`, which
 *  is checked and loaded whole during the call (the library keeps its own copy; the file
 *  is closed again before the call returns). While the update runs every function that
 *  talks to an instrument fails with NORVAKLIB_E_UPDATE_RUNNING, and so do
 *  NorvakLib_Connect, NorvakLib_Disconnect, NorvakLib_Close, NorvakLib_SetInterface,
 *  NorvakLib_SetPlatform and a second start, each before it changes anything; the
 *  instrument programs its flash, restarts,
 *  and is reconnected (in blackbox mode) and identified again at the end; other slots
 *  must be identified again by the caller. `noWait` 0: return only when the update has
 *  ended (at least 1 s); other values: return at once and follow it with
 *  NorvakLib_GetFirmwareUpdateStatus. The result is NORVAKLIB_OK also when the update
 *  itself fails; its outcome is then in the update status. The update always ends: a
 *  block the instrument refuses or does not answer is sent again for at most 15 s (the
 *  time the instrument takes to program its flash), an instrument that is gone (its
 *  commands cannot be written) ends it at once, both with the status
 *  NORVAKLIB_E_UPDATE_NO_RESPONSE; its thread then ends and wait mode returns.
 *  `path` must not be null. Do not unload the library while an update runs. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_StartFirmwareUpdate(uint16_t slot,
                                                                       const char *path,
                                                                       int32_t noWait);

/** Cancels a running firmware update during the transfer or the programming wait (the
 *  update status becomes NORVAKLIB_UPDATE_CANCELED); once the instrument restarts the
 *  reconnection is completed instead. Returns when the update has ended: after the block
 *  or programming step in progress (about 1 s at most), during the reconnection after its
 *  remaining tries. NORVAKLIB_E_NO_UPDATE_RUNNING when none runs. The slot checks are
 *  those of NorvakLib_GetFirmwareUpdateStatus. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_CancelFirmwareUpdate(uint16_t slot);

/** Reports the firmware update: `*status` receives the phase (NORVAKLIB_UPDATE_TRANSFER,
 *  _FLASH, _RESET) or the outcome: 0 when the instrument was updated and identified
 *  again, NORVAKLIB_UPDATE_CANCELED when cancelled, NORVAKLIB_E_USB_COMMUNICATION when
 *  the instrument did not answer the clock commands (nothing was sent), and
 *  NORVAKLIB_E_UPDATE_NO_RESPONSE when it took no block for 15 s, was gone during the
 *  transfer, did not answer the flash command or was not found again after its restart
 *  (never reported as success). `*percent` is the
 *  progress of the phase, 0 to 100. The result is NORVAKLIB_OK while an update runs,
 *  and `*status` is then always a phase; NORVAKLIB_E_NO_UPDATE_RUNNING when none runs,
 *  with the outcome, and then the other functions are free again. Both outputs are
 *  written in either case, and the last update's report stays until the next start. The slot must be
 *  attached and identified (NORVAKLIB_E_NO_SUCH_SLOT, NORVAKLIB_E_NOT_IDENTIFIED),
 *  except for the updated slot while the update runs (during its reconnect the
 *  instrument may be off the bus, or another instrument may hold the slot meanwhile),
 *  and, after an update that ended because the instrument never came back, until the
 *  next NorvakLib_Connect. `status` and `percent` must not be null. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_GetFirmwareUpdateStatus(uint16_t slot,
                                                                           uint32_t *status,
                                                                           uint16_t *percent);

/* ------------------------------------------------------------------------------ */
/* USB capture                                                                    */
/* ------------------------------------------------------------------------------ */

/** Records everything the library says to and hears from its instruments into the
 *  capture file `path`: pcapng with the USBPcap link type, which Wireshark opens and
 *  the NorvakSim replay (or NORVAKLIB_REPLAY) plays back. Every transfer and driver
 *  request becomes a request and a completion packet with the wall-clock time in
 *  microseconds; driver requests without a USB form are packets of an interface of
 *  their own. The file is flushed after each record, so that it stays readable if the
 *  host ends abruptly.
 *
 *  An existing file is never replaced: when `path` exists (another program may be
 *  writing it) the capture goes to a new file beside it whose name adds the start time,
 *  "NAME-YYYYMMDDTHHMMSSZ.EXT" (UTC; "-2", "-3", ... after it within one second). The
 *  file written is named in the trace whatever the trace mask ("NorvakLib capture:
 *  writing NAME"; a long name goes on in lines that begin "NorvakLib capture+ ").
 *
 *  The capture wraps the platform in use (the USB driver, the virtual instruments or
 *  one installed with NorvakLib_SetPlatform, which may still be replaced while the
 *  capture runs) and passes every call through unchanged: what the library does and
 *  returns stays the same. If the file cannot be written later on, one trace line
 *  says so with the system's reason and the capture stops writing.
 *
 *  The same starts without code changes: when the environment variable
 *  NORVAKLIB_CAPTURE names a file, NorvakLib_Open starts a capture into it (unless
 *  that file is being written already, or a capture started with this function runs:
 *  the host's own capture wins); a file that cannot be created is then reported in
 *  the trace and otherwise ignored.
 *
 *  `path` NULL or "" ends the capture and closes the file. Another path ends the
 *  running capture and starts a new one. The text is only read during the call.
 *  Works whether or not the library is open. Start it before NorvakLib_Connect: a
 *  replay needs the enumeration and the opening of the handles (a capture started
 *  later shows the traffic of handles opened before it in Wireshark, under an
 *  interface of their own, but cannot be replayed). The TCP link is not captured.
 *
 *  Results: NORVAKLIB_OK; NORVAKLIB_E_PARAMETER when the file cannot be created
 *  (also reported in the trace, with the system's reason; no capture runs then), and
 *  when ending a capture whose file could not be written whole (the trace says why);
 *  NORVAKLIB_E_UPDATE_RUNNING while a firmware update runs and
 *  NORVAKLIB_E_ONLINE_ACTIVE while online mode runs (the capture stays as it was). Not
 *  guarded: do not call it while another thread is inside the library. */
NORVAKLIB_API NorvakErrorCode NORVAKLIB_CALL NorvakLib_SetCapture(const char *path);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------------ */
/* Layout checks: every offset and size of the exported records                     */
/* ------------------------------------------------------------------------------ */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define NORVAKLIB_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define NORVAKLIB_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* Older compilers: a negative array size stops the build. */
#define NORVAKLIB_LAYOUT_CONCAT2(a, b) a##b
#define NORVAKLIB_LAYOUT_CONCAT(a, b) NORVAKLIB_LAYOUT_CONCAT2(a, b)
#define NORVAKLIB_LAYOUT_ASSERT(cond, msg) \
    typedef char NORVAKLIB_LAYOUT_CONCAT(norvaklib_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

#define NORVAKLIB_CHECK_SIZE(type, size) \
    NORVAKLIB_LAYOUT_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")
#define NORVAKLIB_CHECK_OFFSET(type, field, offset)            \
    NORVAKLIB_LAYOUT_ASSERT(offsetof(type, field) == (offset), \
                            #type "." #field " must be at offset " #offset)

NORVAKLIB_CHECK_SIZE(DeviceParameterRecord, 60);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, RecordVersion, 0);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, DeviceIndex, 2);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, DeviceName, 4);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, TypeCode, 36);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, VariantCode, 38);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, PgsrValue, 40);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, FirmwareVersion, 44);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, SeriesSupport, 46);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, ReceiveBufferSize, 48);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, SendBufferSize, 50);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, ChannelCountA, 52);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, ChannelCountB, 53);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, ChannelCountC, 54);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, ChannelCountD, 55);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, reserved1, 56);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, AuxByte, 57);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, MinOnlineRate, 58);
NORVAKLIB_CHECK_OFFSET(DeviceParameterRecord, reserved2, 59);

NORVAKLIB_CHECK_SIZE(OnlineChannelEntry, 32);
NORVAKLIB_CHECK_OFFSET(OnlineChannelEntry, reserved1, 0);
NORVAKLIB_CHECK_OFFSET(OnlineChannelEntry, Name, 4);
NORVAKLIB_CHECK_OFFSET(OnlineChannelEntry, Unit, 9);
NORVAKLIB_CHECK_OFFSET(OnlineChannelEntry, ChannelMask, 24);

NORVAKLIB_CHECK_SIZE(OnlineChannelConfiguration, 1288);
NORVAKLIB_CHECK_OFFSET(OnlineChannelConfiguration, RecordVersion, 0);
NORVAKLIB_CHECK_OFFSET(OnlineChannelConfiguration, DeviceIndex, 2);
NORVAKLIB_CHECK_OFFSET(OnlineChannelConfiguration, reserved1, 4);
NORVAKLIB_CHECK_OFFSET(OnlineChannelConfiguration, Channels, 8);

NORVAKLIB_CHECK_SIZE(ChannelParameters, 176);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, Header, 0);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, ChannelType, 2);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, ChannelNo, 3);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, AuxValue, 4);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, ChannelByte, 5);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, Variable, 6);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, Unit, 11);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, Description, 22);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, SensorType, 42);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, SignalType, 43);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, MeasuringMethod, 44);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, reserved1, 45);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, RangeLow, 48);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, RangeHigh, 52);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, Offset, 56);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, GainLow, 60);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, Gain, 64);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, ZeroCorrection, 68);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, LinName, 72);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, LinUnit, 85);
NORVAKLIB_CHECK_OFFSET(ChannelParameters, LinPoints, 96);
NORVAKLIB_LAYOUT_ASSERT(NORVAKLIB_CAN_DETAIL_OFFSET + NORVAKLIB_CAN_DETAIL_SIZE == 118u,
                        "the CAN detail of a channel ends at offset 118");

NORVAKLIB_CHECK_SIZE(CanChannelParameters, 52);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField0, 0);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField2, 2);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanCalculation, 3);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField4, 4);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanSpec, 8);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField9, 9);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, DataType, 10);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, DataSize, 11);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, DataOfs, 12);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, DataOrder, 13);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanOpenmask, 14);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField15, 15);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField16, 16);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField18, 18);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanField19, 19);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, CanValues, 20);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, Measvalues, 28);
NORVAKLIB_CHECK_OFFSET(CanChannelParameters, Sensorname, 36);

NORVAKLIB_CHECK_SIZE(SeriesParameterRecord, 4600);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, RecordVersion, 0);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, DeviceIndex, 2);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, SeriesNumber, 4);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, SeriesName, 6);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, reserved1, 18);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, HeaderWord, 52);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, HeaderByte1, 54);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, HeaderByte2, 56);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, HeaderByte3, 58);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, HeaderByte4, 60);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, SeriesChannelCount, 62);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, SampleInterval, 64);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, RecordCount, 68);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, HeaderLong, 72);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, SeriesText, 76);
NORVAKLIB_CHECK_OFFSET(SeriesParameterRecord, Channels, 376);

NORVAKLIB_CHECK_SIZE(MemoryTrigger, 8);
NORVAKLIB_CHECK_OFFSET(MemoryTrigger, Status, 0);
NORVAKLIB_CHECK_OFFSET(MemoryTrigger, Condition, 1);
NORVAKLIB_CHECK_OFFSET(MemoryTrigger, Channel, 2);
NORVAKLIB_CHECK_OFFSET(MemoryTrigger, Value, 4);

NORVAKLIB_CHECK_SIZE(MemoryParameters, 40);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, Header, 0);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, DeviceIndex, 2);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, MemoryChannelMask, 4);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, ScanInterval, 12);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, MemoryTime, 16);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, Pretrigger, 20);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, TriggerLink, 22);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, Trigger1, 24);
NORVAKLIB_CHECK_OFFSET(MemoryParameters, Trigger2, 32);

NORVAKLIB_CHECK_SIZE(FilterParameters, 132);
NORVAKLIB_CHECK_OFFSET(FilterParameters, FilterHeader, 0);
NORVAKLIB_CHECK_OFFSET(FilterParameters, FrequencyMode, 2);
NORVAKLIB_CHECK_OFFSET(FilterParameters, GateTime, 18);
NORVAKLIB_CHECK_OFFSET(FilterParameters, AverageFilter, 34);
NORVAKLIB_CHECK_OFFSET(FilterParameters, HardwareFilter, 82);
NORVAKLIB_CHECK_OFFSET(FilterParameters, ChannelHardwareFilter, 84);

NORVAKLIB_CHECK_SIZE(float, 4);

#endif /* NORVAKLIB_H */
