-- Wireshark dissector for NorvakLib captures: the instruments' command protocol on the
-- bulk pipes (commands by their mnemonic; the identification, the online channel list,
-- channel records with their scaling and linearisation table, the calibration points,
-- CAN definitions, memory parameters with their triggers, the series directory, the
-- online start commands and firmware blocks field by field; the replies of the other commands as the command they
-- answer; online transfers as records of the selected channels, raw readings or packed
-- values with the value the library decodes, each block with its place in the run), and
-- the library's driver calls without a USB form (packets of the "NorvakLib calls"
-- interface, LINKTYPE_USER0), named as the library's trace names them.
--
-- Install: copy this file into Wireshark's personal plugin folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins\ on Windows;
-- Help > About Wireshark > Folders shows it), or run tshark -X lua_script:norvak.lua.

local norvak = Proto("norvak", "NorvakLib instrument protocol")
local calls = Proto("norvaklib_call", "NorvakLib driver call")

-- The commands of the instruments, longest first so that "PGSR" is not taken for "PG...".
local mnemonics = {
    "PKCR", "PKCW", "PKTR", "PGSR",
    "YRA", "PSB", "PKW", "PCR", "PGW", "PGR", "AKV", "AKA", "PLW", "PKR", "PIA", "PSS", "PSD",
    "PSZ", "PSW", "PSR", "FCL", "MIT",
    "PD", "PT", "M?", "MR", "MF", "FP", "AS", "MU", "AR", "AO", "MI",
    "V", "W", "S", "O", "B", "K", "N", "E", "A",
}

-- The names of the channel codes, as the norvak tool shows them.
local sensor_names = { [0] = "float", [1] = "analogue", [2] = "switching", [3] = "frequency",
                       [4] = "CAN" }
local signal_names = { [0] = "-", [1] = "0-20 mA", [2] = "4-20 mA", [3] = "0-10 V",
                       [4] = "+-10 V", [5] = "0.5/4.5V", [6] = "+-48 VDC", [7] = "+-2 ADC",
                       [8] = "1-5V", [9] = "frequency", [10] = "frequency", [11] = "frequency" }
local method_names = { [1] = "linear", [2] = "table" }
for m = 3, 20 do method_names[m] = "CAN " .. m end
method_names[11] = "CAN (definition)"

local f = {
    command = ProtoField.string("norvak.command", "Command"),
    params = ProtoField.bytes("norvak.params", "Parameters"),
    reply_to = ProtoField.string("norvak.reply_to", "Reply to"),
    ack = ProtoField.uint8("norvak.ack", "Acknowledgement", base.HEX),
    data = ProtoField.bytes("norvak.data", "Data"),
    type_code = ProtoField.uint16("norvak.type_code", "Type code", base.HEX),
    variant = ProtoField.uint16("norvak.variant", "Variant code", base.DEC),
    firmware = ProtoField.string("norvak.firmware", "Firmware version"),
    send_buffer = ProtoField.uint16("norvak.send_buffer", "Send buffer size", base.DEC),
    receive_buffer = ProtoField.uint16("norvak.receive_buffer", "Receive buffer size", base.DEC),
    series = ProtoField.uint16("norvak.series_support", "Series support", base.DEC),
    takt = ProtoField.float("norvak.takt", "Clock period [s]"),
    value_format = ProtoField.uint8("norvak.value_format", "Value format", base.DEC),
    count_width = ProtoField.uint8("norvak.count_width", "Count width", base.DEC),
    features = ProtoField.uint8("norvak.features", "Feature flags", base.HEX),
    channels_a = ProtoField.uint8("norvak.channels_a", "Channels A", base.DEC),
    channels_b = ProtoField.uint8("norvak.channels_b", "Channels B", base.DEC),
    record_size = ProtoField.uint8("norvak.record_size", "Record size code", base.HEX),
    channels_d = ProtoField.uint8("norvak.channels_d", "Channels D", base.DEC),
    channels_c = ProtoField.uint8("norvak.channels_c", "Channels C", base.DEC),
    aux = ProtoField.uint8("norvak.aux", "Aux byte", base.HEX),
    min_rate = ProtoField.uint8("norvak.min_online_rate", "Minimum online rate [ms]", base.DEC),
    name = ProtoField.string("norvak.name", "Instrument name"),
    memory = ProtoField.uint32("norvak.memory_size", "Memory size", base.DEC),
    pgsr = ProtoField.uint32("norvak.pgsr", "PGSR value", base.HEX),
    text = ProtoField.string("norvak.text", "Text"),
    block = ProtoField.uint32("norvak.online_block", "Online block length", base.DEC),
    count = ProtoField.uint32("norvak.count", "Reading (count)", base.DEC),
    -- High-speed blocks: the records of the channels the start command ("O") selected.
    records = ProtoField.uint32("norvak.online.records", "Records", base.DEC),
    record = ProtoField.uint32("norvak.online.record", "Record", base.DEC),
    reading_channel = ProtoField.uint8("norvak.online.channel", "Channel", base.DEC),
    reading_name = ProtoField.string("norvak.online.channel_name", "Channel name"),
    value = ProtoField.bytes("norvak.value", "Value (packed decimal)"),
    -- The memory parameters ("PSR" reply), in the block layout of the instrument's type.
    mem_layout = ProtoField.string("norvak.mem.layout", "Parameter block layout"),
    mem_header = ProtoField.uint8("norvak.mem.header", "Header", base.DEC),
    mem_mask = ProtoField.uint64("norvak.mem.channel_mask", "Channel mask", base.HEX),
    mem_channels = ProtoField.string("norvak.mem.channels", "Channels"),
    mem_time_value = ProtoField.uint16("norvak.mem.time_value", "Memory time value", base.DEC),
    mem_time_unit = ProtoField.uint8("norvak.mem.time_unit", "Memory time unit code", base.DEC),
    mem_time = ProtoField.uint32("norvak.mem.time", "Memory time [s]", base.DEC),
    mem_interval_value = ProtoField.uint16("norvak.mem.interval_value", "Scan interval value",
                                           base.DEC),
    mem_interval_unit = ProtoField.uint8("norvak.mem.interval_unit", "Scan interval unit code",
                                         base.DEC),
    mem_interval = ProtoField.uint64("norvak.mem.interval", "Scan interval [us]", base.DEC),
    mem_pretrigger = ProtoField.uint8("norvak.mem.pretrigger", "Pretrigger [%]", base.DEC),
    mem_link = ProtoField.uint8("norvak.mem.trigger_link", "Trigger link", base.DEC),
    -- The series directory ("M?" with the byte 0): 12-byte names.
    series_name = ProtoField.string("norvak.series.name", "Series name"),
    series_count = ProtoField.uint16("norvak.series.count", "Series", base.DEC),
    -- The online channel list ("K"): a name and a unit, each ending in a zero byte, per entry.
    online_entries = ProtoField.uint16("norvak.online.entries", "Online channel entries", base.DEC),
    online_entry = ProtoField.uint16("norvak.online.entry", "Online channel entry", base.DEC),
    online_name = ProtoField.string("norvak.online.name", "Online channel name"),
    online_unit = ProtoField.string("norvak.online.unit", "Online channel unit"),
    -- A firmware block ("FP"): the length, the offset in the image, the bytes, the check byte
    -- (all bytes exclusive-ored); and the instrument's answer.
    fw_length = ProtoField.uint16("norvak.fw.length", "Firmware block length", base.DEC),
    fw_offset = ProtoField.uint32("norvak.fw.offset", "Firmware image offset", base.DEC),
    fw_data = ProtoField.bytes("norvak.fw.data", "Firmware bytes"),
    fw_check = ProtoField.uint8("norvak.fw.check", "Check byte", base.HEX),
    fw_check_good = ProtoField.bool("norvak.fw.check_good", "Check byte matches"),
    fw_accepted = ProtoField.bool("norvak.fw.accepted", "Block accepted"),
    -- A channel record ("PKR" with the channel), in the record layout of the instrument's type.
    chan_number = ProtoField.uint8("norvak.channel.number", "Channel", base.DEC),
    chan_layout = ProtoField.string("norvak.channel.layout", "Channel record layout"),
    chan_byte = ProtoField.uint8("norvak.channel.byte", "Channel byte", base.HEX),
    chan_variable = ProtoField.string("norvak.channel.variable", "Variable"),
    chan_unit = ProtoField.string("norvak.channel.unit", "Unit"),
    chan_description = ProtoField.string("norvak.channel.description", "Description"),
    chan_range_low = ProtoField.float("norvak.channel.range_low", "Range low"),
    chan_range_high = ProtoField.float("norvak.channel.range_high", "Range high"),
    -- The channel record's settings, as the library takes them from each layout: the bytes
    -- on the wire, and the codes the library makes of them (generated where it computes them).
    chan_sensor = ProtoField.uint8("norvak.channel.sensor_type", "Sensor type", base.DEC,
                                   sensor_names),
    chan_signal_code = ProtoField.uint8("norvak.channel.signal_code", "Signal code", base.DEC),
    chan_input_code = ProtoField.uint8("norvak.channel.input_code", "Input code", base.DEC),
    chan_signal = ProtoField.uint8("norvak.channel.signal_type", "Signal type", base.DEC,
                                   signal_names),
    chan_method_code = ProtoField.uint8("norvak.channel.method_code", "Method code", base.DEC),
    chan_can_code = ProtoField.uint8("norvak.channel.can_code", "CAN method code", base.DEC),
    chan_method = ProtoField.uint8("norvak.channel.method", "Measuring method", base.DEC,
                                   method_names),
    chan_group = ProtoField.uint8("norvak.channel.group_byte", "Group byte", base.HEX),
    chan_bit = ProtoField.uint32("norvak.channel.channel_bit", "Channel bit", base.HEX),
    chan_offset = ProtoField.float("norvak.channel.offset", "Offset [counts]"),
    chan_gain_low = ProtoField.float("norvak.channel.gain_low", "Gain below the zero point"),
    chan_gain = ProtoField.float("norvak.channel.gain", "Gain"),
    chan_zero = ProtoField.float("norvak.channel.zero_correction", "Zero correction"),
    chan_aux = ProtoField.uint16("norvak.channel.aux_word", "Aux word", base.HEX),
    chan_write_mark = ProtoField.uint8("norvak.channel.write_mark", "Write mark", base.DEC),
    chan_lin_unit = ProtoField.string("norvak.channel.lin_unit", "Table unit"),
    chan_lin_name = ProtoField.string("norvak.channel.lin_name", "Table name"),
    chan_lin_used = ProtoField.uint8("norvak.channel.lin_points_used", "Table points in use",
                                     base.DEC),
    chan_lin_point = ProtoField.uint8("norvak.channel.lin_point", "Table point", base.DEC),
    chan_lin_first = ProtoField.float("norvak.channel.lin_first", "First value"),
    chan_lin_second = ProtoField.float("norvak.channel.lin_second", "Second value"),
    -- The CAN definition of a CAN channel ("PKCR" reply with the CAN index; "PKCW" after
    -- its index byte). The fields named field... are passed through, never interpreted.
    can_index = ProtoField.uint8("norvak.can.index", "CAN index", base.DEC),
    can_field0 = ProtoField.uint8("norvak.can.field0", "Field 0", base.HEX),
    can_field2 = ProtoField.uint8("norvak.can.field2", "Field 2", base.HEX),
    can_calculation = ProtoField.uint8("norvak.can.calculation", "Calculation", base.DEC),
    can_byte3 = ProtoField.uint8("norvak.can.byte3", "Byte 3", base.HEX),
    can_field4 = ProtoField.uint32("norvak.can.field4", "Field 4", base.HEX),
    can_field8 = ProtoField.uint8("norvak.can.field8", "Field 8 (0 or 1)", base.DEC),
    can_field9 = ProtoField.uint8("norvak.can.field9", "Field 9", base.HEX),
    can_data_type = ProtoField.uint8("norvak.can.data_type", "Data type", base.DEC),
    can_data_size = ProtoField.uint8("norvak.can.data_size", "Data size", base.DEC),
    can_data_ofs = ProtoField.uint8("norvak.can.data_ofs", "Data offset", base.DEC),
    can_data_order = ProtoField.uint8("norvak.can.data_order", "Data order", base.DEC),
    can_openmask = ProtoField.uint8("norvak.can.openmask", "CANopen mask", base.DEC),
    can_field15 = ProtoField.uint8("norvak.can.field15", "Field 15", base.HEX),
    can_field16 = ProtoField.uint16("norvak.can.field16", "Field 16", base.HEX),
    can_field18 = ProtoField.uint8("norvak.can.field18", "Field 18", base.HEX),
    can_field19 = ProtoField.uint8("norvak.can.field19", "Field 19", base.HEX),
    can_value = ProtoField.uint32("norvak.can.value", "CAN value", base.DEC),
    can_measvalue = ProtoField.float("norvak.can.measvalue", "Measured value"),
    can_sensorname = ProtoField.string("norvak.can.sensorname", "Sensor name"),
    -- The memory parameters' triggers, in each layout's form, with what the library makes
    -- of them (status, condition and channel).
    mem_trigger = ProtoField.uint8("norvak.mem.trigger", "Trigger", base.DEC),
    trig_code = ProtoField.uint16("norvak.mem.trigger.code", "Trigger code", base.DEC),
    trig_wire_condition = ProtoField.uint8("norvak.mem.trigger.wire_condition",
                                           "Condition byte", base.DEC),
    trig_status = ProtoField.uint8("norvak.mem.trigger.status", "Status", base.DEC,
                                   { [0] = "off", [1] = "channel value", [3] = "trigger key" }),
    trig_condition = ProtoField.uint8("norvak.mem.trigger.condition", "Condition", base.DEC,
                                      { [0] = "above", [1] = "below" }),
    trig_channel = ProtoField.uint16("norvak.mem.trigger.channel", "Channel", base.DEC),
    trig_value = ProtoField.uint32("norvak.mem.trigger.value", "Threshold bits", base.HEX),
    trig_threshold = ProtoField.float("norvak.mem.trigger.threshold", "Threshold"),
    -- Online start commands ("S" normal, "O" high-speed).
    start_mask = ProtoField.uint64("norvak.start.channel_mask", "Channel mask", base.HEX),
    start_channels = ProtoField.string("norvak.start.channels", "Channels"),
    start_interval_ms = ProtoField.uint32("norvak.start.interval_ms", "Interval [ms]", base.DEC),
    start_interval_us = ProtoField.uint32("norvak.start.interval_us", "Interval [us]", base.DEC),
    start_records = ProtoField.uint32("norvak.start.records", "Records (0: until stopped)",
                                      base.DEC),
    start_marker = ProtoField.string("norvak.start.marker", "Records marker"),
    -- Where an online block stands in its run (counted from the start command; no layout
    -- carries a number of its own), and the values of normal blocks.
    online_mode = ProtoField.string("norvak.online.mode", "Online mode"),
    block_number = ProtoField.uint32("norvak.online.block_number", "Block of the run", base.DEC),
    first_record = ProtoField.uint32("norvak.online.first_record",
                                     "Run record of the block's first record", base.DEC),
    first_byte = ProtoField.uint32("norvak.online.first_byte",
                                   "Run byte of the block's first byte", base.DEC),
    raw_bytes = ProtoField.bytes("norvak.start.raw_bytes", "Command bytes (the instrument's)"),
    raw_accepted = ProtoField.bool("norvak.online.start_accepted", "Start accepted"),
    normal_value = ProtoField.double("norvak.online.value", "Value"),
    -- The calibration points of the analogue inputs ("AKA": current, "AKV": voltage): a
    -- format byte (3: three counts an input, else two), an unused byte, then per input
    -- its counts at zero, at full scale and (format 3) at negative full scale.
    cal_kind = ProtoField.string("norvak.cal.kind", "Calibration of"),
    cal_format = ProtoField.uint8("norvak.cal.format", "Format", base.DEC),
    cal_entry = ProtoField.uint8("norvak.cal.input", "Input", base.DEC),
    cal_zero = ProtoField.int16("norvak.cal.zero_point", "Zero point [counts]", base.DEC),
    cal_full = ProtoField.int16("norvak.cal.full_scale", "Full scale [counts]", base.DEC),
    cal_negative = ProtoField.int16("norvak.cal.negative_full_scale",
                                    "Negative full scale [counts]", base.DEC),
    -- The current readings of a family instrument ("YRA"): 16-bit signed counts, the
    -- library's k-th selected channel from the k-th.
    actual_count = ProtoField.int16("norvak.actual.count", "Reading (16-bit count)", base.DEC),
    packed_layout = ProtoField.uint8("norvak.packed.layout", "Value layout", base.DEC),
    packed_negative = ProtoField.bool("norvak.packed.negative", "Negative"),
    packed_exponent = ProtoField.uint8("norvak.packed.exponent", "Exponent code", base.DEC),
    packed_decimals = ProtoField.uint8("norvak.packed.decimals", "Decimal places", base.DEC),
    packed_digits = ProtoField.uint32("norvak.packed.digits", "Digits", base.DEC),
}
norvak.fields = f

local c = {
    kind = ProtoField.uint8("norvaklib_call.kind", "Call", base.DEC, {
        [1] = "OpenInterfaceList", [2] = "GetInterfacePath", [3] = "CreateFile",
        [4] = "CloseHandle", [5] = "DeviceIoControl", [6] = "ReadFile", [7] = "WriteFile" }),
    handle = ProtoField.uint32("norvaklib_call.handle", "Handle", base.DEC),
    code = ProtoField.uint32("norvaklib_call.code", "Code", base.HEX, {
        [0x80942006] = "IOCTL_USBIO_GET_DESCRIPTOR", [0x80942024] = "IOCTL_USBIO_SET_CONFIGURATION",
        [0x80942028] = "IOCTL_USBIO_UNCONFIGURE_DEVICE",
        [0x80942032] = "IOCTL_USBIO_CLASS_OR_VENDOR_IN_REQUEST",
        [0x80942035] = "IOCTL_USBIO_CLASS_OR_VENDOR_OUT_REQUEST",
        [0x80942040] = "IOCTL_USBIO_SET_DEVICE_PARAMETERS", [0x80942078] = "IOCTL_USBIO_BIND_PIPE",
        [0x8094207C] = "IOCTL_USBIO_UNBIND_PIPE", [0x80942080] = "IOCTL_USBIO_RESET_PIPE",
        [0x80942084] = "IOCTL_USBIO_ABORT_PIPE" }),
    out_size = ProtoField.uint32("norvaklib_call.out_size", "Buffer size", base.DEC),
    input = ProtoField.bytes("norvaklib_call.input", "Input"),
    path = ProtoField.string("norvaklib_call.path", "Device path"),
    result = ProtoField.int32("norvaklib_call.result", "Result", base.DEC),
    count = ProtoField.uint32("norvaklib_call.count", "Count", base.DEC),
    status = ProtoField.uint32("norvaklib_call.status", "Status", base.HEX),
    data = ProtoField.bytes("norvaklib_call.data", "Data"),
    name = ProtoField.string("norvaklib_call.name", "Call name"),
}
calls.fields = c

local call_names = { "OpenInterfaceList", "GetInterfacePath", "CreateFile", "CloseHandle",
                     "DeviceIoControl", "ReadFile", "WriteFile" }
local request_names = {
    [0x80942006] = "IOCTL_USBIO_GET_DESCRIPTOR", [0x80942024] = "IOCTL_USBIO_SET_CONFIGURATION",
    [0x80942028] = "IOCTL_USBIO_UNCONFIGURE_DEVICE",
    [0x80942032] = "IOCTL_USBIO_CLASS_OR_VENDOR_IN_REQUEST",
    [0x80942035] = "IOCTL_USBIO_CLASS_OR_VENDOR_OUT_REQUEST",
    [0x80942040] = "IOCTL_USBIO_SET_DEVICE_PARAMETERS", [0x80942078] = "IOCTL_USBIO_BIND_PIPE",
    [0x8094207C] = "IOCTL_USBIO_UNBIND_PIPE", [0x80942080] = "IOCTL_USBIO_RESET_PIPE",
    [0x80942084] = "IOCTL_USBIO_ABORT_PIPE" }
-- The pipe a binding names, as the library's trace adds it to the request's name: the
-- endpoint address is the request's one input byte.
local bind_pipes = { [0x81] = " (IN EP1)", [0x01] = " (OUT EP1)", [0x85] = " (IN EP5)" }
local unbind_pipes = { [0x81] = " EP1 IN", [0x01] = " EP1 OUT", [0x85] = " EP5" }

-- The instrument (bus and device address) and the endpoint of a transfer, from the
-- addresses the USB dissector gives the packet ("host" and "BUS.DEVICE.ENDPOINT"): they are
-- there in every pass, with or without a tree, where field values are not.
local function usb_place(pinfo)
    local src, dst = tostring(pinfo.src), tostring(pinfo.dst)
    local out = src == "host"
    local bus, dev, ep = (out and dst or src):match("^(%d+)%.(%d+)%.(%d+)$")
    if bus == nil then return nil end
    return bus .. "." .. dev, tonumber(ep) + (out and 0 or 0x80)
end

-- The command each instrument got last (by device address), as the first pass saw the
-- packets; and per frame the command its reply answers.
local last_command = {}
local answers = {}
-- From each instrument's identification reply (by device address): its type code, its
-- value format and its number of channels.
local type_codes = {}
local value_formats = {}
local channel_totals = {}
-- Whether the last command of an instrument asked for the series directory ("M?" with the
-- byte 0, not with a series number); per frame, whether a reply answers such a command.
local asked_directory = {}
local directory_replies = {}
-- The channel the last "PKR" (or the CAN index the last "PKCR") of an instrument asked
-- for; per frame, the channel a reply is of.
local asked_channel = {}
local reply_channels = {}
-- Per instrument: the entry names of its last online channel list, and its online run
-- (the channels the last start command selected, normal or high-speed, and the blocks
-- and records seen since); per frame, where a block stands in its run.
local online_names = {}
local online_runs = {}
local block_places = {}

function norvak.init()
    last_command = {}
    answers = {}
    type_codes = {}
    value_formats = {}
    channel_totals = {}
    asked_directory = {}
    directory_replies = {}
    asked_channel = {}
    reply_channels = {}
    online_names = {}
    online_runs = {}
    block_places = {}
end

local function mnemonic_of(tvb)
    local n = tvb:len()
    local text = tvb:range(0, math.min(n, 4)):string()
    for _, m in ipairs(mnemonics) do
        if text:sub(1, #m) == m then return m end
    end
    return nil
end

-- The memory parameter block layouts by type code: where the mask, the memory time and the
-- scan interval lie, how wide the mask is, and how the block's unit codes stand to the
-- library's (time: 2 s, 3 min, 4 h; interval: 0 us, 1 ms, 2 s, 3 min).
local mem_layouts = {
    A = { size = 62, mask = 0, mask_len = 2, time = 4, interval = 8, unit_shift = 1,
          pretrigger = 44, link = 45, triggers = { 46, 54 } },
    B = { size = 176, header = 0, mask = 4, mask_len = 8, time = 20, interval = 24,
          unit_shift = 0, pretrigger = 156, link = 157, triggers = { 160, 168 } },
    C = { size = 48, header = 0, mask = 4, mask_len = 4, time = 12, interval = 16,
          unit_shift = -1, pretrigger = 19, link = 20, triggers = { 24, 36 } },
}

-- One trigger (8 bytes) in the form of layout `name`: layout A holds a trigger code (0
-- off, 1 the trigger key, 2 and above the value of channel code - 2), the threshold and a
-- condition byte that counts the other way round (1 above, 0 below); layout B a status,
-- the condition plus 1, the channel and the threshold; layout C the status, condition,
-- channel and threshold as they are. A summary as the norvak tool words it.
local function memory_trigger(r, tree, number, name)
    local t = tree:add(f.mem_trigger, r, number)
    local status, condition, channel, value
    if name == "A" then
        local code = r(0, 2):le_uint()
        t:add_le(f.trig_code, r(0, 2))
        t:add_le(f.trig_value, r(2, 4))
        t:add(f.trig_wire_condition, r(6, 1))
        value = r(2, 4)
        if code == 0 then
            status = 0
        elseif code == 1 then
            status = 3
        else
            status, channel = 1, code - 2
        end
        condition = r(6, 1):uint() == 0 and 1 or 0
        t:add(f.trig_status, r(0, 2), status):set_generated()
        t:add(f.trig_condition, r(6, 1), condition):set_generated()
        if channel then t:add(f.trig_channel, r(0, 2), channel):set_generated() end
    else
        status = r(0, 1):uint()
        t:add(f.trig_status, r(0, 1))
        if name == "B" then
            t:add(f.trig_wire_condition, r(1, 1))
            condition = (r(1, 1):uint() + 255) % 256
            t:add(f.trig_condition, r(1, 1), condition):set_generated()
        else
            condition = r(1, 1):uint()
            t:add(f.trig_condition, r(1, 1))
        end
        t:add_le(f.trig_channel, r(2, 2))
        channel = r(2, 2):le_uint()
        t:add_le(f.trig_value, r(4, 4))
        value = r(4, 4)
    end
    t:add_le(f.trig_threshold, value):set_generated()
    local text
    if status == 0 then
        text = "off"
    elseif status == 3 then
        text = "trigger key"
    elseif status == 1 then
        text = string.format("channel %d, %s %g", channel,
                             condition == 0 and "above" or condition == 1 and "below" or
                                 ("condition " .. condition), value:le_float())
    else
        text = "status " .. status
    end
    t:append_text(": " .. text)
    return text
end
local mem_layout_of = { [0x71C0] = "A", [0x7140] = "A", [0xA4D0] = "B", [0x93B0] = "C" }
local time_factor_s = { [2] = 1, [3] = 60, [4] = 3600 }
local interval_factor_us = { [0] = 1, [1] = 1000, [2] = 1000000, [3] = 60000000 }

-- Channel numbers of a mask as a list of ranges ("0-2,5"), "none" for no channel.
local function channel_list(mask_low, mask_high)
    local bits = {}
    for i = 0, 31 do bits[i] = bit32.extract(mask_low, i) == 1 end
    for i = 0, 31 do bits[32 + i] = bit32.extract(mask_high, i) == 1 end
    local parts = {}
    local c = 0
    while c < 64 do
        if bits[c] then
            local last = c
            while last + 1 < 64 and bits[last + 1] do last = last + 1 end
            parts[#parts + 1] = last > c and (c .. "-" .. last) or tostring(c)
            c = last + 1
        else
            c = c + 1
        end
    end
    return #parts == 0 and "none" or table.concat(parts, ",")
end

-- Returns a summary, or nil where the block is too short or the type has no layout.
local function memory_parameters(tvb, tree, type_code)
    local name = type_code and mem_layout_of[type_code]
    local l = name and mem_layouts[name]
    if l == nil or tvb:len() < l.link + 1 then return nil end
    local b = tvb
    tree:add(f.mem_layout, tvb(0, l.link + 1), name)
    if l.header then tree:add(f.mem_header, b(l.header, 1)) end
    tree:add_le(f.mem_mask, b(l.mask, l.mask_len))
    local low = l.mask_len == 2 and b(l.mask, 2):le_uint() or b(l.mask, 4):le_uint()
    local high = l.mask_len == 8 and b(l.mask + 4, 4):le_uint() or 0
    local channels = channel_list(low, high)
    tree:add(f.mem_channels, b(l.mask, l.mask_len), channels):set_generated()
    local time_value = b(l.time, 2):le_uint()
    local time_unit = (b(l.time + 2, 1):uint() + l.unit_shift) % 256
    local interval_value = b(l.interval, 2):le_uint()
    local interval_unit = (b(l.interval + 2, 1):uint() + l.unit_shift) % 256
    tree:add_le(f.mem_time_value, b(l.time, 2))
    tree:add(f.mem_time_unit, b(l.time + 2, 1), time_unit)
    local summary = "channels " .. channels
    if time_factor_s[time_unit] then
        local seconds = time_value * time_factor_s[time_unit]
        tree:add(f.mem_time, b(l.time, 3), seconds):set_generated()
        summary = summary .. ", time " .. seconds .. " s"
    end
    tree:add_le(f.mem_interval_value, b(l.interval, 2))
    tree:add(f.mem_interval_unit, b(l.interval + 2, 1), interval_unit)
    if interval_factor_us[interval_unit] then
        local us = interval_value * interval_factor_us[interval_unit]
        tree:add(f.mem_interval, b(l.interval, 3), UInt64(us)):set_generated()
        summary = summary .. ", interval " .. us .. " us"
    end
    tree:add(f.mem_pretrigger, b(l.pretrigger, 1))
    tree:add(f.mem_link, b(l.link, 1))
    if tvb:len() >= l.triggers[2] + 8 then
        for i, at in ipairs(l.triggers) do memory_trigger(b(at, 8), tree, i, name) end
    end
    return summary
end

-- The series directory: one 12-byte name per series; bytes after the last whole name are
-- shown as data. An entry that starts with 0 is a series without a name.
local function series_directory(tvb, tree)
    local n = tvb:len()
    local count = math.floor(n / 12)
    tree:add(f.series_count, tvb(), count):set_generated()
    if n > 12 * count then tree:add(f.data, tvb(12 * count)) end
    for i = 0, count - 1 do
        local r = tvb(12 * i, 12)
        if r(0, 1):uint() == 0 then
            tree:add(f.series_name, r, "")
        else
            local e = 1
            while e < 12 and r(e, 1):uint() ~= 0 do e = e + 1 end
            tree:add(f.series_name, r, r(0, e):string())
        end
    end
    return count
end

-- The instrument writes the degree sign as the byte 0xF8; other bytes are shown as they
-- are (ASCII).
local function instrument_text(range)
    local t = {}
    for i = 0, range:len() - 1 do
        local c = range(i, 1):uint()
        if c == 0xF8 then
            t[#t + 1] = "\194\176"
        elseif c >= 0x20 and c < 0x7F then
            t[#t + 1] = string.char(c)
        else
            t[#t + 1] = "?"
        end
    end
    return table.concat(t)
end

-- A text field of `size` bytes: up to its first zero byte, its bytes as Latin-1 characters.
local function latin1_text(range)
    local t = {}
    for i = 0, range:len() - 1 do
        local c = range(i, 1):uint()
        if c == 0 then break end
        if c < 0x80 then
            t[#t + 1] = string.char(c)
        else
            t[#t + 1] = string.char(0xC0 + math.floor(c / 64), 0x80 + c % 64)
        end
    end
    return table.concat(t)
end

-- The channel record layouts by type code: where the channel byte, the variable, the unit,
-- the description, the range, the scaling and the linearisation table lie (offset, length;
-- `lin` is the 104 bytes of the table's unit, name and ten points).
local chan_layouts = {
    native = { byte = 2, variable = { 12, 5 }, unit = { 17, 11 }, description = { 28, 16 },
               low = 44, high = 48, sensor = 3, signal = 4, method = 5, group = 6, bit = 8,
               offset = 52, gain_low = 56, gain = 60, zero = 64, aux = 68, write_mark = 70,
               lin = 72, size = 200 },
    short = { byte = 0, variable = { 4, 4 }, unit = { 8, 11 }, low = 20, high = 24, signal = 3,
              method_code = 19, can_code = 2, offset = 28, gain = 32, zero = 36, aux = 40,
              lin = 42, size = 146 },
    family = { byte = 0, variable = { 4, 5 }, unit = { 9, 11 }, description = { 20, 16 },
               low = 36, high = 40, input = 1, method_code = 2, zero = 44, size = 48 },
    wide = { byte = 7, variable = { 8, 4 }, unit = { 12, 11 }, low = 48, high = 52, signal = 46,
             can_code = 45, method_code = 47, offset = 56, gain_low = 60, gain = 64, zero = 68,
             aux = 72, lin = 76, size = 180 },
}
local function chan_layout_of(type_code)
    if type_code == 0x93B0 then return "native" end
    if type_code == 0x7140 or type_code == 0x71C0 then return "short" end
    if type_code == 0x72A0 or type_code == 0x72A1 or type_code == 0x72A5 then return "family" end
    if type_code == 0xA4D0 then return "wide" end
    return nil
end

-- The CAN method codes of the 0x7140 (reply byte 2) and of the 0xA4D0 (reply byte 45) as
-- measuring methods.
local can_methods_7140 = { [0] = 0, [1] = 3, [2] = 4, [3] = 6, [4] = 12, [5] = 13, [6] = 7,
                           [7] = 8, [8] = 9, [9] = 19, [10] = 20 }
local can_methods_a4d0 = { [1] = 3, [2] = 4, [3] = 6, [4] = 12, [5] = 13, [6] = 7, [7] = 8,
                           [8] = 9, [9] = 5, [17] = 14, [18] = 15, [19] = 16, [20] = 17,
                           [21] = 18, [22] = 10, [23] = 11 }

-- The sensor type, signal code and measuring method the library takes from a record of
-- layout `name`, adding the wire bytes they come from to `tree`; nil where the layout
-- needs the channel number and none is known.
local function channel_codes(tvb, tree, name, l, type_code, channel)
    local sensor, signal, method
    if name == "native" then
        tree:add(f.chan_sensor, tvb(l.sensor, 1))
        tree:add(f.chan_signal_code, tvb(l.signal, 1))
        tree:add(f.chan_method, tvb(l.method, 1))
        return tvb(l.sensor, 1):uint(), tvb(l.signal, 1):uint(), tvb(l.method, 1):uint(), true
    end
    if name == "family" then
        local input = tvb(l.input, 1):uint()
        tree:add(f.chan_input_code, tvb(l.input, 1))
        if input == 0 or input == 1 then
            signal, sensor = input, 1
        elseif input == 3 or input == 5 then
            signal, sensor = 10, 3
        else
            signal, sensor = 9, 3
        end
        tree:add(f.chan_method_code, tvb(l.method_code, 1))
        return sensor, signal, (tvb(l.method_code, 1):uint() + 1) % 256
    end
    if channel == nil then return nil end
    tree:add(f.chan_signal_code, tvb(l.signal, 1))
    signal = tvb(l.signal, 1):uint()
    if name == "short" then
        if type_code == 0x71C0 then
            sensor = 0
        elseif channel == 3 then
            sensor = 3
        elseif channel == 4 then
            sensor = 4
        else
            sensor = 1
        end
        if type_code == 0x7140 and channel == 3 then signal = (signal + 255) % 256 end
        if sensor == 4 then
            tree:add(f.chan_can_code, tvb(l.can_code, 1))
            method = can_methods_7140[tvb(l.can_code, 1):uint()] or 0
        else
            tree:add(f.chan_method_code, tvb(l.method_code, 1))
            method = (tvb(l.method_code, 1):uint() + 1) % 256
        end
        return sensor, signal, method
    end
    -- wide
    if channel <= 11 then
        sensor = 1
    elseif channel <= 15 then
        sensor = 3
    elseif channel <= 23 then
        sensor = 2
    elseif channel <= 25 then
        sensor = 0
    else
        sensor = 4
    end
    tree:add(f.chan_method_code, tvb(l.method_code, 1))
    method = (tvb(l.method_code, 1):uint() + 1) % 256
    if channel >= 26 then
        tree:add(f.chan_can_code, tvb(l.can_code, 1))
        method = can_methods_a4d0[tvb(l.can_code, 1):uint()] or method
    end
    return sensor, signal, method
end

-- The linearisation table: its unit, its name and ten points of two floats each; the
-- points in use are point 0 and those after it up to the first whose first value is 0.
local function linearisation_table(tvb, tree)
    tree:add(f.chan_lin_unit, tvb(0, 11), latin1_text(tvb(0, 11)))
    tree:add(f.chan_lin_name, tvb(11, 13), latin1_text(tvb(11, 13)))
    local used = 1
    while used < 10 and tvb(24 + 8 * used, 4):le_float() ~= 0 do used = used + 1 end
    tree:add(f.chan_lin_used, tvb(24, 80), used):set_generated()
    for i = 0, 9 do
        local point = tvb(24 + 8 * i, 8)
        local pt = tree:add(f.chan_lin_point, point, i)
        pt:add_le(f.chan_lin_first, point(0, 4))
        pt:add_le(f.chan_lin_second, point(4, 4))
    end
end

-- Returns a summary, or nil where the record is too short or the type has no layout.
local function channel_record(tvb, tree, type_code, channel)
    local name = type_code and chan_layout_of(type_code)
    local l = name and chan_layouts[name]
    if l == nil or tvb:len() < l.high + 4 then return nil end
    if channel then tree:add(f.chan_number, tvb(0, 0), channel):set_generated() end
    tree:add(f.chan_layout, tvb(0, math.min(l.size, tvb:len())), name)
    tree:add(f.chan_byte, tvb(l.byte, 1))
    local variable = latin1_text(tvb(l.variable[1], l.variable[2]))
    tree:add(f.chan_variable, tvb(l.variable[1], l.variable[2]), variable)
    local unit = latin1_text(tvb(l.unit[1], l.unit[2]))
    tree:add(f.chan_unit, tvb(l.unit[1], l.unit[2]), unit)
    if l.description then
        local d = tvb(l.description[1], l.description[2])
        tree:add(f.chan_description, d, latin1_text(d))
    end
    tree:add_le(f.chan_range_low, tvb(l.low, 4))
    tree:add_le(f.chan_range_high, tvb(l.high, 4))
    local summary = (channel and ("channel " .. channel .. ": ") or "") .. variable ..
                        (unit ~= "" and (" [" .. unit .. "]") or "")
    -- The rest of a layout only where the transfer holds it whole.
    if tvb:len() < l.size then return summary end
    local sensor, signal, method, on_wire = channel_codes(tvb, tree, name, l, type_code, channel)
    if sensor ~= nil and not on_wire then
        tree:add(f.chan_sensor, tvb(0, 0), sensor):set_generated()
        tree:add(f.chan_method, tvb(0, 0), method):set_generated()
    end
    if sensor ~= nil then
        -- What the library hands over: a sensor type other than 1 to 4 as 0, the signal
        -- type as the code plus 1.
        if sensor > 4 then sensor = 0 end
        tree:add(f.chan_signal, tvb(0, 0), (signal + 1) % 256):set_generated()
    end
    if l.group then tree:add(f.chan_group, tvb(l.group, 1)) end
    if l.bit then tree:add_le(f.chan_bit, tvb(l.bit, 4)) end
    if l.offset then tree:add_le(f.chan_offset, tvb(l.offset, 4)) end
    if l.gain_low then tree:add_le(f.chan_gain_low, tvb(l.gain_low, 4)) end
    if l.gain then tree:add_le(f.chan_gain, tvb(l.gain, 4)) end
    tree:add_le(f.chan_zero, tvb(l.zero, 4))
    if l.aux then tree:add_le(f.chan_aux, tvb(l.aux, 2)) end
    if l.write_mark then tree:add(f.chan_write_mark, tvb(l.write_mark, 1)) end
    if l.lin then linearisation_table(tvb(l.lin, 104), tree) end
    return summary
end

-- The channel write ("PKW", the channel number, then the record in the write layout of
-- the instrument's type; offsets from the command's start). The 0x93B0 writes its own
-- record whole; the other layouts differ from their read layouts, each as the library
-- builds it: the method as its code minus 1 (`method_code`) or as itself (`method`), a
-- CAN channel's method as the type's CAN code (`can_code`).
local write_layouts = {
    short = { size = 150, byte = 4, can_code = 6, signal = 7, variable = { 8, 4 },
              unit = { 12, 11 }, method_code = 23, low = 24, high = 28, offset = 32, gain = 36,
              zero = 40, aux = 44, lin = 46 },
    family = { size = 160, byte = 4, signal = 5, method_code = 6, variable = { 8, 5 },
               unit = { 13, 11 }, description = { 24, 16 }, low = 40, high = 44, zero = 48 },
    wide = { size = 196, byte = 11, variable = { 12, 4 }, unit = { 16, 11 },
             description = { 32, 16 }, sensor = 49, signal = 50, method = 51, low = 52,
             high = 56, offset = 60, gain_low = 64, gain = 68, zero = 72, aux = 76, lin = 80 },
}
local function channel_write(tvb, tree, type_code)
    local name = type_code and chan_layout_of(type_code)
    if name == nil or tvb:len() < 4 then return nil end
    local channel = tvb(3, 1):uint()
    tree:add(f.chan_number, tvb(3, 1))
    if name == "native" then
        if tvb:len() < 204 then return nil end
        local summary = channel_record(tvb(4, 200), tree, type_code, nil)
        return summary and ("Channel record written, channel " .. channel .. ": " .. summary)
    end
    local l = write_layouts[name]
    if tvb:len() < l.size then return nil end
    tree:add(f.chan_layout, tvb(4, l.size - 4), name)
    tree:add(f.chan_byte, tvb(l.byte, 1))
    local variable = latin1_text(tvb(l.variable[1], l.variable[2]))
    tree:add(f.chan_variable, tvb(l.variable[1], l.variable[2]), variable)
    local unit = latin1_text(tvb(l.unit[1], l.unit[2]))
    tree:add(f.chan_unit, tvb(l.unit[1], l.unit[2]), unit)
    if l.description then
        local d = tvb(l.description[1], l.description[2])
        tree:add(f.chan_description, d, latin1_text(d))
    end
    if l.sensor then tree:add(f.chan_sensor, tvb(l.sensor, 1)) end
    tree:add(f.chan_signal_code, tvb(l.signal, 1))
    tree:add(f.chan_signal, tvb(l.signal, 1), (tvb(l.signal, 1):uint() + 1) % 256)
        :set_generated()
    local method
    if name == "short" and type_code == 0x7140 and channel == 4 then
        tree:add(f.chan_can_code, tvb(l.can_code, 1))
        method = can_methods_7140[tvb(l.can_code, 1):uint()] or 0
    elseif name == "wide" and channel >= 26 then
        tree:add(f.chan_can_code, tvb(l.method, 1))
        method = can_methods_a4d0[tvb(l.method, 1):uint()] or tvb(l.method, 1):uint()
    elseif l.method then
        method = tvb(l.method, 1):uint()
    else
        tree:add(f.chan_method_code, tvb(l.method_code, 1))
        method = (tvb(l.method_code, 1):uint() + 1) % 256
    end
    tree:add(f.chan_method, tvb(0, 0), method):set_generated()
    tree:add_le(f.chan_range_low, tvb(l.low, 4))
    tree:add_le(f.chan_range_high, tvb(l.high, 4))
    if l.offset then tree:add_le(f.chan_offset, tvb(l.offset, 4)) end
    if l.gain_low then tree:add_le(f.chan_gain_low, tvb(l.gain_low, 4)) end
    if l.gain then tree:add_le(f.chan_gain, tvb(l.gain, 4)) end
    tree:add_le(f.chan_zero, tvb(l.zero, 4))
    if l.aux then tree:add_le(f.chan_aux, tvb(l.aux, 2)) end
    if l.lin then linearisation_table(tvb(l.lin, 104), tree) end
    return "Channel record written, channel " .. channel .. ": " .. variable ..
               (unit ~= "" and (" [" .. unit .. "]") or "")
end

-- The CAN definition of a CAN channel (52 bytes); a summary, or nil where it is shorter.
local function can_definition(tvb, tree, index)
    if tvb:len() < 52 then return nil end
    if index then tree:add(f.can_index, tvb(0, 0), index):set_generated() end
    tree:add(f.can_field0, tvb(0, 1))
    tree:add(f.can_field2, tvb(1, 1))
    tree:add(f.can_calculation, tvb(2, 1))
    tree:add(f.can_byte3, tvb(3, 1))
    tree:add_le(f.can_field4, tvb(4, 4))
    tree:add(f.can_field8, tvb(8, 1))
    tree:add(f.can_field9, tvb(9, 1))
    tree:add(f.can_data_type, tvb(10, 1))
    tree:add(f.can_data_size, tvb(11, 1))
    tree:add(f.can_data_ofs, tvb(12, 1))
    tree:add(f.can_data_order, tvb(13, 1))
    tree:add(f.can_openmask, tvb(14, 1))
    tree:add(f.can_field15, tvb(15, 1))
    tree:add_le(f.can_field16, tvb(16, 2))
    tree:add(f.can_field18, tvb(18, 1))
    tree:add(f.can_field19, tvb(19, 1))
    tree:add_le(f.can_value, tvb(20, 4))
    tree:add_le(f.can_value, tvb(24, 4))
    tree:add_le(f.can_measvalue, tvb(28, 4))
    tree:add_le(f.can_measvalue, tvb(32, 4))
    local sensor = latin1_text(tvb(36, 16))
    tree:add(f.can_sensorname, tvb(36, 16), sensor)
    return "CAN definition" .. (index and (" " .. index) or "") ..
               (sensor ~= "" and (": " .. sensor) or "")
end

-- The next string at `o`: its range without the zero byte (nil for an empty one), and
-- where the next string begins. A last string without a zero byte runs to the end.
local function next_string(tvb, o)
    local n = tvb:len()
    local e = o
    while e < n and tvb(e, 1):uint() ~= 0 do e = e + 1 end
    local r = e > o and tvb(o, e - o) or nil
    return r, e + 1
end

-- The online channel list: entries of a name and a unit, in the order the channels are
-- selected by (entry i is bit i of a start command's channel mask).
local function online_channel_list(tvb, tree, names)
    local n = tvb:len()
    local entries = {}
    local o = 0
    while o < n do
        local start = o
        local name, unit
        name, o = next_string(tvb, o)
        if o < n then unit, o = next_string(tvb, o) end
        entries[#entries + 1] = { start = start, stop = math.min(o, n), name = name, unit = unit }
    end
    tree:add(f.online_entries, tvb(), #entries):set_generated()
    if names then
        for i, e in ipairs(entries) do names[i] = e.name and instrument_text(e.name) or "" end
    end
    for i, e in ipairs(entries) do
        local st = tree:add(f.online_entry, tvb(e.start, e.stop - e.start), i - 1)
        st:add(f.online_name, e.name or tvb(e.start, 0), e.name and instrument_text(e.name) or "")
        if e.unit then st:add(f.online_unit, e.unit, instrument_text(e.unit))
        else st:add(f.online_unit, tvb(e.stop - 1, 0), "") end
    end
    return #entries
end

-- The firmware block of an "FP" command, after its mnemonic; a summary, or nil where the
-- command is shorter than its length says.
local function firmware_block(tvb, tree)
    local n = tvb:len()
    if n < 9 then return nil end
    local length = tvb(2, 2):le_uint()
    if n < 9 + length then return nil end
    tree:add_le(f.fw_length, tvb(2, 2))
    tree:add_le(f.fw_offset, tvb(4, 4))
    local check = 0
    if length > 0 then
        tree:add(f.fw_data, tvb(8, length))
        local bytes = tvb(8, length):bytes()
        for i = 0, length - 1 do check = bit32.bxor(check, bytes:get_index(i)) end
    end
    tree:add(f.fw_check, tvb(8 + length, 1))
    tree:add(f.fw_check_good, tvb(8 + length, 1), check == tvb(8 + length, 1):uint())
        :set_generated()
    return string.format("Firmware block, %d bytes at %d", length, tvb(4, 4):le_uint())
end

local function identification(tvb, tree)
    local n = tvb:len()
    if n < 27 then return end
    tree:add_le(f.type_code, tvb(0, 2))
    tree:add_le(f.variant, tvb(2, 2))
    tree:add(f.firmware, tvb(4, 2), string.format("%d.%02x", tvb(4, 1):uint(), tvb(5, 1):uint()))
    tree:add_le(f.send_buffer, tvb(6, 2))
    tree:add_le(f.receive_buffer, tvb(8, 2))
    tree:add_le(f.series, tvb(10, 2))
    tree:add_le(f.takt, tvb(12, 4))
    tree:add(f.value_format, tvb(16, 1))
    tree:add(f.count_width, tvb(17, 1))
    tree:add(f.features, tvb(18, 1))
    tree:add(f.channels_a, tvb(19, 1))
    tree:add(f.channels_b, tvb(21, 1))
    tree:add(f.record_size, tvb(22, 1))
    tree:add(f.channels_d, tvb(23, 1))
    tree:add(f.channels_c, tvb(24, 1))
    tree:add(f.aux, tvb(25, 1))
    tree:add(f.min_rate, tvb(26, 1))
    -- The name up to its zero byte, or to the end of the bytes captured.
    local e = 27
    while e < n and tvb(e, 1):uint() ~= 0 do e = e + 1 end
    local name = e > 27 and tvb(27, e - 27):string() or ""
    tree:add(f.name, n > 27 and tvb(27, math.min(e + 1, n) - 27) or tvb(26, 0), name)
    local t = 27 + #name
    if t + 8 < n then tree:add_le(f.memory, tvb(t + 5, 4)) end
    return name
end

-- The channels of a 64-bit mask, in ascending order.
local function mask_channels(low, high)
    local channels = {}
    for ch = 0, 63 do
        local set = ch < 32 and bit32.extract(low, ch) or bit32.extract(high, ch - 32)
        if set == 1 then channels[#channels + 1] = ch end
    end
    return channels
end

-- The start of normal online mode: "S", the channel selection (2 bytes, or 4 on an
-- instrument of more than 16 channels), the interval in ms and the number of records
-- (2 bytes each, or on the 0xA4D0 and the 0x93B0 4 bytes each and the letter "A"), then 8
-- zero bytes. The command's length tells the widths apart (15, 17, 20 or 22 bytes).
local normal_starts = { [15] = { 2, 2, false }, [17] = { 4, 2, false }, [20] = { 2, 4, true },
                        [22] = { 4, 4, true } }
local function normal_start(tvb, tree)
    local form = normal_starts[tvb:len()]
    if form == nil then return nil end
    local mask_bytes, wide, marker = form[1], form[2], form[3]
    local low = mask_bytes == 2 and tvb(1, 2):le_uint() or tvb(1, 4):le_uint()
    tree:add_le(f.start_mask, tvb(1, mask_bytes))
    local channels = mask_channels(low, 0)
    tree:add(f.start_channels, tvb(1, mask_bytes), channel_list(low, 0)):set_generated()
    local o = 1 + mask_bytes
    tree:add_le(f.start_interval_ms, tvb(o, wide))
    local interval = tvb(o, wide):le_uint()
    tree:add_le(f.start_records, tvb(o + wide, wide))
    if marker then tree:add(f.start_marker, tvb(o + 2 * wide, 1)) end
    return channels, string.format("Normal online start, channels %s, %d ms",
                                   channel_list(low, 0), interval)
end

-- The start of high-speed online mode: "O", the 64-bit channel mask, the interval in us,
-- the number of records, a zero byte.
local function high_speed_start(tvb, tree)
    if tvb:len() ~= 18 then return nil end
    local low, high = tvb(1, 4):le_uint(), tvb(5, 4):le_uint()
    tree:add_le(f.start_mask, tvb(1, 8))
    tree:add(f.start_channels, tvb(1, 8), channel_list(low, high)):set_generated()
    tree:add_le(f.start_interval_us, tvb(9, 4))
    tree:add_le(f.start_records, tvb(13, 4))
    return mask_channels(low, high), string.format("High-speed online start, channels %s, %d us",
                                                   channel_list(low, high), tvb(9, 4):le_uint())
end

-- The powers of a tenth as the instrument's values are scaled by them: the single-
-- precision 0.1, multiplied in double precision.
local tenths = { [0] = 1.0 }
for i = 1, 7 do tenths[i] = tenths[i - 1] * 0.100000001490116119384765625 end
local function digit_pair(b) return bit32.rshift(b, 4) * 10 + bit32.band(b, 15) end

-- A normal value (3 bytes of packed decimal digits) as the library decodes it, its fields
-- added to `tree`. Layout 1 (value format 1): sign, exponent code, decimal places, four
-- digits; an exponent code of 5 or more multiplies by 10 (code - 4) times instead of the
-- decimal places. Layout 2 (any other format): sign, decimal places, five digits.
local function normal_value(r, tree, format)
    local b0, b1, b2 = r(0, 1):uint(), r(1, 1):uint(), r(2, 1):uint()
    local negative = bit32.band(b0, 0x80) ~= 0
    local digits, scale
    tree:add(f.packed_layout, r(0, 1), format == 1 and 1 or 2):set_generated()
    tree:add(f.packed_negative, r(0, 1), negative)
    if format == 1 then
        local exponent, decimals = bit32.band(bit32.rshift(b0, 4), 7), bit32.band(b0, 7)
        tree:add(f.packed_exponent, r(0, 1), exponent)
        tree:add(f.packed_decimals, r(0, 1), decimals)
        digits = digit_pair(b1) * 100 + digit_pair(b2)
        scale = tenths[decimals]
        if exponent >= 5 then scale = 10 ^ (exponent - 4) end
    else
        local decimals = bit32.band(bit32.rshift(b0, 4), 7)
        tree:add(f.packed_decimals, r(0, 1), decimals)
        digits = bit32.band(b0, 15) * 10000 + digit_pair(b1) * 100 + digit_pair(b2)
        scale = tenths[decimals]
    end
    tree:add(f.packed_digits, r, digits)
    -- The value as the single-precision float the library hands over.
    local value = Struct.unpack("<f", Struct.pack("<f", digits * (negative and -scale or scale)))
    tree:add(f.normal_value, r, value):set_generated()
    return value
end

-- An online block: records of one value per channel of the run, in ascending channel
-- order (normal: 3 packed bytes; high-speed: a 4-byte reading, channel 9 right after
-- channel 8 sharing channel 8's reading). Its place in the run is counted from the start
-- command. Returns the text for the info column.
local function online_block(tvb, tree, pinfo, device, normal)
    local n = tvb:len()
    local place = block_places[pinfo.number]
    if not pinfo.visited then
        local run = online_runs[device]
        if run ~= nil and run.normal == normal and #run.channels > 0 then
            local size = 0
            for i, ch in ipairs(run.channels) do
                if not (not normal and i > 1 and run.channels[i - 1] == 8 and ch == 9) then
                    size = size + (normal and 3 or 4)
                end
            end
            run.blocks = run.blocks + 1
            place = { channels = run.channels, number = run.blocks, first = run.records,
                      size = size }
            run.records = run.records + math.floor(n / size)
        else
            place = {}
        end
        block_places[pinfo.number] = place
    end
    place = place or {}
    tree:add(f.block, tvb(), n)
    local width = normal and 3 or 4
    local channels = place.channels
    if channels == nil then
        for o = 0, n - width, width do
            if normal then tree:add(f.value, tvb(o, 3)) else tree:add_le(f.count, tvb(o, 4)) end
        end
        return string.format(normal and "Online block, %d values" or "Online block, %d readings",
                             math.floor(n / width))
    end
    tree:add(f.online_mode, tvb(0, 0), normal and "normal" or "high-speed"):set_generated()
    tree:add(f.block_number, tvb(0, 0), place.number):set_generated()
    tree:add(f.first_record, tvb(0, 0), place.first):set_generated()
    local size = place.size
    local names = online_names[device] or {}
    local format = value_formats[device] or 1
    local records = math.floor(n / size)
    tree:add(f.records, tvb(), records):set_generated()
    for r = 0, records - 1 do
        local rt = tree:add(f.record, tvb(r * size, size), place.first + r)
        local o = r * size
        local ct = nil
        for i, ch in ipairs(channels) do
            local shared = not normal and i > 1 and channels[i - 1] == 8 and ch == 9
            if not shared then
                local reading = tvb(o, width)
                if normal then
                    ct = rt:add(f.value, reading)
                    normal_value(reading, ct, format)
                else
                    -- A shared reading is one count with both channels under it.
                    ct = rt:add_le(f.count, reading)
                end
                o = o + width
            end
            ct:add(f.reading_channel, tvb(o - width, width), ch):set_generated()
            if names[ch + 1] then
                ct:add(f.reading_name, tvb(o - width, width), names[ch + 1]):set_generated()
            end
        end
    end
    -- Values after the last whole record.
    for o = records * size, n - width, width do
        if normal then tree:add(f.value, tvb(o, 3)) else tree:add_le(f.count, tvb(o, 4)) end
    end
    if records == 0 then
        return string.format("Online block %d, no whole record of %d channels", place.number,
                             #channels)
    end
    return string.format("Online block %d, records %d to %d of %d channels", place.number,
                         place.first, place.first + records - 1, #channels)
end

-- Raw online mode ("AO" and two bytes that belong to the instrument): the first reply
-- answers the start (two zero bytes: accepted); each later transfer on the reply pipe is
-- a raw block, undecoded by the library except as 4-byte readings of channels 0 to 3 in
-- turn (the form its value readers give them). The record size is the host's own and is
-- not on the wire, so a block's place in the run is its number and its first byte's.
local function raw_online_reply(tvb, tree, pinfo, device)
    local n = tvb:len()
    local place = block_places[pinfo.number]
    if not pinfo.visited then
        local run = online_runs[device]
        place = {}
        if run ~= nil and run.raw then
            if not run.answered then
                run.answered = true
                place.answer = true
            else
                run.blocks = run.blocks + 1
                place.number, place.first = run.blocks, run.bytes
                run.bytes = run.bytes + n
            end
        end
        block_places[pinfo.number] = place
    end
    place = place or {}
    if place.answer or place.number == nil then
        tree:add(f.reply_to, "AO")
        local accepted = n >= 2 and tvb(0, 2):le_uint() == 0
        tree:add(f.raw_accepted, tvb(0, math.min(n, 2)), accepted)
        if n > 2 then tree:add(f.data, tvb(2)) end
        return accepted and "Raw online start accepted" or "Raw online start refused"
    end
    tree:add(f.block, tvb(), n)
    tree:add(f.online_mode, tvb(0, 0), "raw"):set_generated()
    tree:add(f.block_number, tvb(0, 0), place.number):set_generated()
    tree:add(f.first_byte, tvb(0, 0), place.first):set_generated()
    local i = 0
    for o = 0, n - 4, 4 do
        local ct = tree:add_le(f.count, tvb(o, 4))
        ct:add(f.reading_channel, tvb(o, 4), i % 4):set_generated()
        i = i + 1
    end
    if n % 4 ~= 0 then tree:add(f.data, tvb(n - n % 4)) end
    return string.format("Raw online block %d, %d bytes from byte %d of the run", place.number, n,
                         place.first)
end

function norvak.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    local device, endpoint = usb_place(pinfo)
    if device == nil then return 0 end
    pinfo.cols.protocol = "NORVAK"
    local t = tree:add(norvak, tvb())
    if endpoint < 0x80 then
        local m = mnemonic_of(tvb)
        local name = m or tvb:range(0, 1):string()
        t:add(f.command, tvb(0, #name), name)
        local summary, channels = nil, nil
        if name == "FP" then
            summary = firmware_block(tvb, t)
        elseif name == "S" then
            channels, summary = normal_start(tvb, t)
        elseif name == "O" then
            channels, summary = high_speed_start(tvb, t)
        elseif name == "PSW" and n > 3 then
            local s = memory_parameters(tvb(3), t, type_codes[device])
            summary = s and ("Memory parameters written: " .. s)
        elseif name == "AO" and n == 4 then
            t:add(f.raw_bytes, tvb(2, 2))
            summary = string.format("Raw online start, command bytes 0x%02x 0x%02x",
                                    tvb(2, 1):uint(), tvb(3, 1):uint())
        elseif name == "PKW" then
            summary = channel_write(tvb, t, type_codes[device])
        elseif name == "PKCW" and n >= 57 then
            summary = can_definition(tvb(5), t, tvb(4, 1):uint())
            summary = summary and (summary .. " written")
        elseif name == "PLW" and n == 109 then
            t:add(f.chan_number, tvb(3, 1))
            linearisation_table(tvb(5, 104), t)
            summary = string.format("Linearisation table of channel %d written", tvb(3, 1):uint())
        end
        if summary == nil and n > #name then t:add(f.params, tvb(#name)) end
        if not pinfo.visited then
            last_command[device] = name
            asked_directory[device] = name == "M?" and n == 3 and tvb(2, 1):uint() == 0
            asked_channel[device] = ((name == "PKR" and n == 4) or (name == "PKCR" and n == 5))
                                        and tvb(n - 1, 1):uint() or nil
            if channels then
                online_runs[device] = { normal = name == "S", channels = channels, blocks = 0,
                                        records = 0 }
            elseif name == "AO" and n == 4 then
                online_runs[device] = { raw = true, answered = false, blocks = 0, bytes = 0 }
            end
        end
        pinfo.cols.info = summary or ("Command " .. name)
        return n
    end
    if not pinfo.visited then
        answers[pinfo.number] = last_command[device]
        directory_replies[pinfo.number] = asked_directory[device]
        reply_channels[pinfo.number] = asked_channel[device]
    end
    local command = answers[pinfo.number]
    if endpoint == 0x85 then
        pinfo.cols.info = online_block(tvb, t, pinfo, device, false)
        return n
    end
    if command == "S" then
        pinfo.cols.info = online_block(tvb, t, pinfo, device, true)
        return n
    end
    if command == "AO" then
        pinfo.cols.info = raw_online_reply(tvb, t, pinfo, device)
        return n
    end
    if command == nil then
        t:add(f.data, tvb())
        pinfo.cols.info = string.format("Reply, %d bytes", n)
        return n
    end
    t:add(f.reply_to, command)
    if command == "V" then
        if not pinfo.visited and n >= 25 then
            type_codes[device] = tvb(0, 2):le_uint()
            value_formats[device] = tvb(16, 1):uint()
            channel_totals[device] = tvb(19, 1):uint() + tvb(21, 1):uint() + tvb(23, 1):uint() +
                                         tvb(24, 1):uint()
        end
        local name = identification(tvb, t)
        pinfo.cols.info = "Identification" .. (name and (": " .. name) or "")
    elseif command == "PGSR" and n >= 4 then
        t:add_le(f.pgsr, tvb(0, 4))
        pinfo.cols.info = "Reply to PGSR"
    elseif command == "FP" then
        local accepted = tvb(0, 1):uint() == 0x79
        t:add(f.fw_accepted, tvb(0, 1), accepted)
        if n > 1 then t:add(f.data, tvb(1)) end
        pinfo.cols.info = accepted and "Firmware block accepted" or "Firmware block not accepted"
    elseif command == "PKR" and channel_record(tvb, t, type_codes[device],
                                                reply_channels[pinfo.number]) then
        pinfo.cols.info = "Channel record"
    elseif command == "PKCR" and n >= 52 then
        pinfo.cols.info = can_definition(tvb, t, reply_channels[pinfo.number])
    elseif command == "K" then
        local names = nil
        if not pinfo.visited then
            names = {}
            online_names[device] = names
        end
        local count = online_channel_list(tvb, t, names)
        pinfo.cols.info = string.format("Online channel list, %d entries", count)
    elseif command == "PSR" and memory_parameters(tvb, t, type_codes[device]) then
        pinfo.cols.info = "Memory parameters"
    elseif command == "M?" and directory_replies[pinfo.number] then
        local count = series_directory(tvb, t)
        pinfo.cols.info = string.format("Series directory, %d series", count)
    elseif (command == "AKA" or command == "AKV") and n >= 2 then
        t:add(f.cal_kind, tvb(0, 0), command == "AKA" and "current inputs" or "voltage inputs")
            :set_generated()
        t:add(f.cal_format, tvb(0, 1))
        local width = tvb(0, 1):uint() == 3 and 6 or 4
        local inputs = math.floor((n - 2) / width)
        for i = 0, inputs - 1 do
            local r = tvb(2 + width * i, width)
            local it = t:add(f.cal_entry, r, i)
            it:add_le(f.cal_zero, r(0, 2))
            it:add_le(f.cal_full, r(2, 2))
            if width == 6 then it:add_le(f.cal_negative, r(4, 2)) end
        end
        if n > 2 + width * inputs then t:add(f.data, tvb(2 + width * inputs)) end
        pinfo.cols.info = string.format("Calibration points of %d %s inputs", inputs,
                                        command == "AKA" and "current" or "voltage")
    elseif command == "YRA" then
        for o = 0, n - 2, 2 do t:add_le(f.actual_count, tvb(o, 2)) end
        if n % 2 == 1 then t:add(f.data, tvb(n - 1)) end
        pinfo.cols.info = string.format("Current readings, %d counts", math.floor(n / 2))
    elseif command == "PCR" then
        t:add(f.text, tvb())
        pinfo.cols.info = "Reply to PCR: " .. tvb():string()
    else
        t:add(f.ack, tvb(0, 1))
        if n > 1 then t:add(f.data, tvb(1)) end
        pinfo.cols.info = "Reply to " .. command
    end
    return n
end

-- The calls interface: the library's own record of a driver call, little-endian:
-- "NVKL", version, phase (3: the whole call), kind, 0, handle; then code, buffer size,
-- tick, microseconds, the input, the outgoing data; result, count, status, tick,
-- microseconds, the incoming data.
function calls.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n < 12 or tvb(0, 4):le_uint() ~= 0x4C4B564E then return 0 end
    pinfo.cols.protocol = "NORVAKLIB"
    local t = tree:add(calls, tvb())
    local kind = tvb(6, 1):uint()
    t:add(c.kind, tvb(6, 1))
    t:add_le(c.handle, tvb(8, 4))
    local o = 12
    local function need(k) return o + k <= n end
    if not need(24) then return n end
    local code = tvb(o, 4):le_uint()
    if kind == 5 then t:add_le(c.code, tvb(o, 4)) end
    t:add_le(c.out_size, tvb(o + 4, 4))
    o = o + 24
    local inputs = tvb(o - 4, 4):le_uint()
    -- The call's name as the capture's own writer and the library's trace give it.
    local name = call_names[kind] or "?"
    if kind == 5 then
        name = name .. ": " .. (request_names[code] or string.format("0x%08X", code))
        local address = inputs == 1 and need(1) and tvb(o, 1):uint() or nil
        if code == 0x80942078 and address then name = name .. (bind_pipes[address] or "") end
        if code == 0x8094207C and address then name = name .. (unbind_pipes[address] or "") end
    end
    t:add(c.name, tvb(6, 1), name):set_generated()
    local handle = tvb(8, 4):le_uint()
    pinfo.cols.info = name .. (handle ~= 0 and (", handle " .. handle) or "")
    if inputs > 0 and need(inputs) then
        if kind == 3 then t:add(c.path, tvb(o, inputs)) else t:add(c.input, tvb(o, inputs)) end
    end
    o = o + inputs
    if not need(4) then return n end
    local outgoing = tvb(o, 4):le_uint()
    o = o + 4
    if outgoing > 0 and need(outgoing) then t:add(c.data, tvb(o, outgoing)) end
    o = o + outgoing
    if not need(28) then return n end
    t:add_le(c.result, tvb(o, 4))
    t:add_le(c.count, tvb(o + 4, 4))
    t:add_le(c.status, tvb(o + 8, 4))
    local incoming = tvb(o + 24, 4):le_uint()
    o = o + 28
    if incoming > 0 and need(incoming) then
        if kind == 2 then t:add(c.path, tvb(o, incoming)) else t:add(c.data, tvb(o, incoming)) end
    end
    return n
end

local bulk = DissectorTable.get("usb.bulk")
bulk:add(0xff, norvak)    -- vendor-specific interface
bulk:add(0xffff, norvak)  -- interface class not known (no descriptors in the capture)
DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, calls)
