-- Wireshark dissector for NorvakLib captures: the instruments' command protocol on the
-- bulk pipes (commands by their mnemonic; the identification, the online channel list,
-- channel records, memory parameters, the series directory and firmware blocks field by
-- field; the replies of the other commands as the command they answer; online transfers
-- as records of readings or as packed values), and the library's driver calls without a
-- USB form (packets of the "NorvakLib calls" interface, LINKTYPE_USER0).
--
-- Install: copy this file into Wireshark's personal plugin folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins\ on Windows;
-- Help > About Wireshark > Folders shows it), or run tshark -X lua_script:norvak.lua.

local norvak = Proto("norvak", "NorvakLib instrument protocol")
local calls = Proto("norvaklib_call", "NorvakLib driver call")

-- The commands of the instruments, longest first so that "PGSR" is not taken for "PG...".
local mnemonics = {
    "PKCR", "PKCW", "PKTR", "PGSR",
    "PSB", "PKW", "PCR", "PGW", "PGR", "AKV", "AKA", "PLW", "PKR", "PIA", "PSS", "PSD",
    "PSZ", "PSW", "PSR", "FCL", "MIT",
    "PD", "PT", "M?", "MR", "MF", "FP", "AS", "MU", "AR", "AO", "MI",
    "V", "W", "S", "O", "B", "K", "N", "E", "A",
}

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
    name = ProtoField.stringz("norvak.name", "Instrument name"),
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
}
calls.fields = c

local usb_device = Field.new("usb.device_address")
local usb_endpoint = Field.new("usb.endpoint_address")

-- The command each instrument got last (by device address), as the first pass saw the
-- packets; and per frame the command its reply answers.
local last_command = {}
local answers = {}
-- The type code each instrument gave in its identification reply (by device address).
local type_codes = {}
-- Whether the last command of an instrument asked for the series directory ("M?" with the
-- byte 0, not with a series number); per frame, whether a reply answers such a command.
local asked_directory = {}
local directory_replies = {}
-- The channel the last "PKR" of an instrument asked for; per frame, the channel a reply is of.
local asked_channel = {}
local reply_channels = {}
-- Per instrument: the entry names of its last online channel list, and the channels of its
-- last high-speed start; per frame, the channels a high-speed block holds.
local online_names = {}
local high_speed_channels = {}
local block_channels = {}

function norvak.init()
    last_command = {}
    answers = {}
    type_codes = {}
    asked_directory = {}
    directory_replies = {}
    asked_channel = {}
    reply_channels = {}
    online_names = {}
    high_speed_channels = {}
    block_channels = {}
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
          pretrigger = 44, link = 45 },
    B = { size = 176, header = 0, mask = 4, mask_len = 8, time = 20, interval = 24,
          unit_shift = 0, pretrigger = 156, link = 157 },
    C = { size = 48, header = 0, mask = 4, mask_len = 4, time = 12, interval = 16,
          unit_shift = -1, pretrigger = 19, link = 20 },
}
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
            tree:add(f.series_name, r, r:stringz())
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
-- the description and the range lie (offset, length).
local chan_layouts = {
    native = { byte = 2, variable = { 12, 5 }, unit = { 17, 11 }, description = { 28, 16 },
               low = 44, high = 48 },
    short = { byte = 0, variable = { 4, 4 }, unit = { 8, 11 }, low = 20, high = 24 },
    family = { byte = 0, variable = { 4, 5 }, unit = { 9, 11 }, description = { 20, 16 },
               low = 36, high = 40 },
    wide = { byte = 7, variable = { 8, 4 }, unit = { 12, 11 }, low = 48, high = 52 },
}
local function chan_layout_of(type_code)
    if type_code == 0x93B0 then return "native" end
    if type_code == 0x7140 or type_code == 0x71C0 then return "short" end
    if type_code == 0x72A0 or type_code == 0x72A1 or type_code == 0x72A5 then return "family" end
    if type_code == 0xA4D0 then return "wide" end
    return nil
end

-- Returns a summary, or nil where the record is too short or the type has no layout.
local function channel_record(tvb, tree, type_code, channel)
    local name = type_code and chan_layout_of(type_code)
    local l = name and chan_layouts[name]
    if l == nil or tvb:len() < l.high + 4 then return nil end
    if channel then tree:add(f.chan_number, tvb(0, 0), channel):set_generated() end
    tree:add(f.chan_layout, tvb(0, l.high + 4), name)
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
    return (channel and ("channel " .. channel .. ": ") or "") .. variable ..
               (unit ~= "" and (" [" .. unit .. "]") or "")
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
    local name = tvb(27):stringz()
    tree:add(f.name, tvb(27, math.min(#name + 1, n - 27)))
    local t = 27 + #name
    if t + 8 < n then tree:add_le(f.memory, tvb(t + 5, 4)) end
    return name
end

function norvak.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    local ep = usb_endpoint()
    local dev = usb_device()
    if ep == nil or dev == nil then return 0 end
    local endpoint = ep.value
    local device = dev.value
    pinfo.cols.protocol = "NORVAK"
    local t = tree:add(norvak, tvb())
    if endpoint < 0x80 then
        local m = mnemonic_of(tvb)
        local name = m or tvb:range(0, 1):string()
        t:add(f.command, tvb(0, #name), name)
        local summary = name == "FP" and firmware_block(tvb, t) or nil
        if summary == nil and n > #name then t:add(f.params, tvb(#name)) end
        if not pinfo.visited then
            last_command[device] = name
            asked_directory[device] = name == "M?" and n == 3 and tvb(2, 1):uint() == 0
            asked_channel[device] = name == "PKR" and n == 4 and tvb(3, 1):uint() or nil
            if name == "O" and n >= 9 then
                local low, high = tvb(1, 4):le_uint(), tvb(5, 4):le_uint()
                local channels = {}
                for ch = 0, 63 do
                    local set = ch < 32 and bit32.extract(low, ch) or bit32.extract(high, ch - 32)
                    if set == 1 then channels[#channels + 1] = ch end
                end
                high_speed_channels[device] = channels
            end
        end
        pinfo.cols.info = summary or ("Command " .. name)
        return n
    end
    if not pinfo.visited then
        answers[pinfo.number] = last_command[device]
        directory_replies[pinfo.number] = asked_directory[device]
        reply_channels[pinfo.number] = asked_channel[device]
        block_channels[pinfo.number] = high_speed_channels[device]
    end
    local command = answers[pinfo.number]
    if endpoint == 0x85 then
        -- High-speed: one 4-byte raw reading per selected channel in ascending order, record
        -- after record; channel 9 right after channel 8 shares channel 8's reading.
        t:add(f.block, tvb(), n)
        local channels = block_channels[pinfo.number]
        if channels == nil or #channels == 0 then
            for o = 0, n - 4, 4 do t:add_le(f.count, tvb(o, 4)) end
            pinfo.cols.info = string.format("Online block, %d readings", math.floor(n / 4))
            return n
        end
        local offsets = {}
        local size = 0
        for i, ch in ipairs(channels) do
            if i > 1 and channels[i - 1] == 8 and ch == 9 then size = size - 4 end
            offsets[i] = size
            size = size + 4
        end
        local names = online_names[device] or {}
        local records = math.floor(n / size)
        t:add(f.records, tvb(), records):set_generated()
        for r = 0, records - 1 do
            local rt = t:add(f.record, tvb(r * size, size), r)
            local ct = nil
            for i, ch in ipairs(channels) do
                local reading = tvb(r * size + offsets[i], 4)
                -- A shared reading is one count with both channels under it.
                if i == 1 or offsets[i] ~= offsets[i - 1] then ct = rt:add_le(f.count, reading) end
                ct:add(f.reading_channel, reading, ch):set_generated()
                if names[ch + 1] then
                    ct:add(f.reading_name, reading, names[ch + 1]):set_generated()
                end
            end
        end
        -- Readings after the last whole record.
        for o = records * size, n - 4, 4 do t:add_le(f.count, tvb(o, 4)) end
        pinfo.cols.info = string.format("Online block, %d records of %d channels", records,
                                        #channels)
        return n
    end
    if command == "S" then
        -- Normal online mode: 3 bytes of packed decimal digits per value.
        t:add(f.block, tvb(), n)
        for o = 0, n - 3, 3 do t:add(f.value, tvb(o, 3)) end
        pinfo.cols.info = string.format("Online block, %d values", math.floor(n / 3))
        return n
    end
    if command == nil then
        t:add(f.data, tvb())
        pinfo.cols.info = string.format("Reply, %d bytes", n)
        return n
    end
    t:add(f.reply_to, command)
    if command == "V" then
        if not pinfo.visited and n >= 2 then type_codes[device] = tvb(0, 2):le_uint() end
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
    local names = { "OpenInterfaceList", "GetInterfacePath", "CreateFile", "CloseHandle",
                    "DeviceIoControl", "ReadFile", "WriteFile" }
    local info = names[kind] or "?"
    if kind == 5 then info = info .. string.format(" 0x%08X", code) end
    pinfo.cols.info = info
    return n
end

local bulk = DissectorTable.get("usb.bulk")
bulk:add(0xff, norvak)    -- vendor-specific interface
bulk:add(0xffff, norvak)  -- interface class not known (no descriptors in the capture)
DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, calls)
