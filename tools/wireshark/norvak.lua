-- Wireshark dissector for NorvakLib captures: the instruments' command protocol on the
-- bulk pipes (commands by their mnemonic, the identification reply field by field, the
-- replies of the other commands as the command they answer, online transfers as their
-- readings or packed values), and the library's driver
-- calls without a USB form (packets of the "NorvakLib calls" interface, LINKTYPE_USER0).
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
    "PD", "PT", "MR", "MF", "FP", "AS", "MU", "AR", "AO", "MI",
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
    value = ProtoField.bytes("norvak.value", "Value (packed decimal)"),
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

function norvak.init()
    last_command = {}
    answers = {}
end

local function mnemonic_of(tvb)
    local n = tvb:len()
    local text = tvb:range(0, math.min(n, 4)):string()
    for _, m in ipairs(mnemonics) do
        if text:sub(1, #m) == m then return m end
    end
    return nil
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
        if n > #name then t:add(f.params, tvb(#name)) end
        if not pinfo.visited then last_command[device] = name end
        pinfo.cols.info = "Command " .. name
        return n
    end
    if not pinfo.visited then answers[pinfo.number] = last_command[device] end
    local command = answers[pinfo.number]
    if endpoint == 0x85 then
        -- High-speed: one 4-byte raw reading per selected channel, record after record.
        t:add(f.block, tvb(), n)
        for o = 0, n - 4, 4 do t:add_le(f.count, tvb(o, 4)) end
        pinfo.cols.info = string.format("Online block, %d readings", math.floor(n / 4))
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
        local name = identification(tvb, t)
        pinfo.cols.info = "Identification" .. (name and (": " .. name) or "")
    elseif command == "PGSR" and n >= 4 then
        t:add_le(f.pgsr, tvb(0, 4))
        pinfo.cols.info = "Reply to PGSR"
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
