-- Wireshark and tshark dissectors for what the combination lock puts on the
-- wire of the local host:
--
--   eli        ELI datagrams between pdTumblerix (UDP 60000) and its PF
--              manager (UDP 60001): the fragment header, the ELI header and
--              the platform messages. Messages spread over several datagrams
--              are joined per receiving port, platform and channel with the
--              lock's own rules, shown whole on their END datagram, and
--              every datagram the lock's reassembly refuses is an expert
--              warning carrying the text of the lock's log line.
--   lockpanel  the control panel: one key a datagram to UDP 9000, four
--              display characters a datagram to UDP 9001.
--   ecoalog    monitoring lines to UDP 60421, one line a datagram ("$3_",
--              "$4_" and "$5_" lines split into their fields).
--
-- The Info column reads like the lines of tumblerix-pf-peer and
-- tumblerix-monitor. Install with `make install-wireshark-plugin`, or run
-- one capture with `tshark -X lua_script:tools/wireshark/tumblerix.lua`.
--
-- Every length is checked before a byte is read, so no datagram, however
-- malformed, makes a dissector fail.

local FRAGMENT_HEADER = 4
local ELI_HEADER = 20
local SLICE = 65503              -- the ELI bytes of a full fragment
local LARGEST = 5 * SLICE        -- the largest message the platform sends
local ELI_PORTS = { 60000, 60001 }
local KEY_PORT, DISPLAY_PORT = 9000, 9001
local MONITOR_PORT = 60421

local BEGIN, MIDDLE, END, BEGIN_END = 0x00, 0x10, 0x20, 0x30
local part_names = { [BEGIN] = "BEGIN", [MIDDLE] = "MIDDLE", [END] = "END",
                     [BEGIN_END] = "BEGIN-END" }

-- The part of a fragment: byte 0 masked with 0x30.
local function part_of(byte0)
    return byte0 % 64 - byte0 % 16
end

-- Reading of little-endian fields from a Lua string (1-based offset).
local function u32le(s, at)
    local a, b, c, d = s:byte(at, at + 3)
    return a + b * 256 + c * 65536 + d * 16777216
end

---------------------------------------------------------------------------
-- ELI
---------------------------------------------------------------------------

local eli = Proto("eli", "ECOA Logical Interface")

local message_ids = {
    [1] = "platform status message",
    [2] = "status request",
    [3] = "unknown operation message",
    [4] = "versioned data pull message",
}
local domains = { [1] = "service operation", [2] = "platform" }
local statuses = { [0] = "down", [1] = "up" }

local f = {
    platform = ProtoField.uint8("eli.platform", "Platform", base.DEC, nil, 0x0F),
    part = ProtoField.string("eli.part", "Part"),
    channel = ProtoField.uint8("eli.channel", "Channel", base.DEC),
    counter = ProtoField.uint16("eli.counter", "Counter", base.DEC),
    content = ProtoField.bytes("eli.content", "Content"),
    mark = ProtoField.uint16("eli.mark", "ECOA mark", base.HEX),
    version = ProtoField.uint8("eli.version", "Version", base.DEC),
    domain = ProtoField.uint8("eli.domain", "Domain", base.DEC, domains),
    lp = ProtoField.uint32("eli.lp", "Logical platform", base.DEC),
    id = ProtoField.uint32("eli.id", "Message ID", base.DEC, message_ids),
    uid = ProtoField.uint32("eli.uid", "Operation UID", base.DEC),
    payload_size = ProtoField.uint32("eli.payload_size", "Payload size", base.DEC),
    seq = ProtoField.uint32("eli.seq", "Sequence number", base.DEC),
    status = ProtoField.uint32("eli.status", "Status", base.DEC, statuses),
    deployment = ProtoField.uint32("eli.deployment", "Deployment ID", base.HEX),
    euid = ProtoField.uint32("eli.euid", "EUID", base.HEX),
    payload = ProtoField.bytes("eli.payload", "Payload"),
    fragments = ProtoField.uint32("eli.fragments", "Fragments", base.DEC),
    fragment = ProtoField.framenum("eli.fragment", "Fragment in frame", base.NONE),
    reassembled_in = ProtoField.framenum("eli.reassembled_in", "Reassembled in frame", base.NONE),
    reassembled_length = ProtoField.uint32("eli.reassembled_length", "Reassembled length",
                                           base.DEC),
    dropped_in = ProtoField.framenum("eli.dropped_in", "Message dropped in frame", base.NONE),
}
eli.fields = f

local e = {
    refused = ProtoExpert.new("eli.refused", "Refused by the lock's reassembly",
                              expert.group.MALFORMED, expert.severity.WARN),
    short_payload = ProtoExpert.new("eli.short_payload", "Payload too short for the message",
                                    expert.group.MALFORMED, expert.severity.WARN),
    no_mark = ProtoExpert.new("eli.no_mark", "No ECOA mark in the ELI header",
                              expert.group.MALFORMED, expert.severity.WARN),
}
eli.experts = e

-- What the lock logs when its reassembly refuses a datagram, without the
-- final newline. The expert warning on a refused datagram is the same text,
-- so a line in the lock's log and a datagram in the capture are matched by
-- a search for it.
local refusal = {
    second_message =
        "reassemble ERROR - received a 2nd message from same sender without completing 1st!",
    begin_no_mark = "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)",
    begin_not_full = "reassemble ERROR - received a BEGIN message not of full size (65503)",
    middle_before_begin = "reassemble ERROR - MIDDLE received before BEGIN",
    middle_not_full = "reassemble ERROR - received a MIDDLE message not of full size (65503)",
    end_before_begin = "reassemble ERROR - END received before BEGIN",
    size_mismatch = "reassemble ERROR - Total assembled size does not match expected payload size",
    begin_end_no_mark =
        "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)",
    begin_end_too_large =
        "reassemble ERROR -  received a BEGIN-END message with payload size > 65503",
    begin_end_size_mismatch =
        "reassemble ERROR -  message size received is not the same as ELI Header payload size",
    datagram_too_short = "reassemble ERROR - datagram shorter than the 4-byte fragment header",
    begin_end_too_short =
        "reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header",
    begin_too_large = "reassemble ERROR - BEGIN message announces more than 327515 bytes",
    begin_too_small = "reassemble ERROR - BEGIN message announces fewer bytes than it carries",
    middle_past_size = "reassemble ERROR - MIDDLE message goes past the announced size",
}

-- Reassembly state of the first pass over a capture, and what it found for
-- each frame, kept for every later dissection of that frame (a click in the
-- GUI, the second pass of tshark -2).
-- Slots are keyed as the lock keys them, by sender (address and port) as
-- well as platform and channel: another socket's fragments are another
-- message.
local slots = {}    -- ["sender:port>receiving port/platform/channel"] = slot
local results = {}  -- [frame number] = result

function eli.init()
    slots = {}
    results = {}
end

local function has_mark(content)
    return content:byte(1) == 0x0A and content:byte(2) == 0xEC
end

-- One datagram through the lock's reassembly rules, in the lock's order of
-- checks. `content` is what follows the fragment header. Returns the frame's
-- result: `refusals` (texts, in the order the lock logs them), `note` for
-- the Info column, and on a completed message `message` (its bytes) and
-- `fragments` (its frame numbers).
local function reassemble(key, frame, part, content)
    local r = { refusals = {} }
    local function refuse(text)
        r.refusals[#r.refusals + 1] = text
    end
    local slot = slots[key]
    -- Ends the message under assembly; its datagrams link to this frame.
    local function drop()
        for _, earlier in ipairs(slot.frames) do
            if results[earlier] then
                results[earlier].dropped_in = frame
            end
        end
        slots[key] = nil
        slot = nil
    end
    local function drop_unfinished()
        if slot then
            drop()
            refuse(refusal.second_message)
        end
    end
    local size = #content
    if part == BEGIN then
        drop_unfinished()
        if size >= 2 and not has_mark(content) then
            refuse(refusal.begin_no_mark)
        elseif size ~= SLICE then
            refuse(refusal.begin_not_full)
        else
            local expected = u32le(content, 13) + ELI_HEADER
            if expected > LARGEST then
                refuse(refusal.begin_too_large)
            elseif expected < SLICE then
                refuse(refusal.begin_too_small)
            else
                slots[key] = { chunks = { content }, frames = { frame }, current = SLICE,
                               expected = expected }
                r.note = string.format("assembling %d of %d bytes", SLICE, expected)
            end
        end
    elseif part == MIDDLE then
        if not slot then
            refuse(refusal.middle_before_begin)
        elseif size ~= SLICE then
            refuse(refusal.middle_not_full)  -- the message stays under assembly
        elseif slot.current + SLICE > slot.expected then
            drop()
            refuse(refusal.middle_past_size)
        else
            slot.chunks[#slot.chunks + 1] = content
            slot.frames[#slot.frames + 1] = frame
            slot.current = slot.current + SLICE
            r.note = string.format("assembling %d of %d bytes", slot.current, slot.expected)
        end
    elseif part == END then
        if not slot then
            refuse(refusal.end_before_begin)
        elseif slot.current + size ~= slot.expected then
            drop()
            refuse(refusal.size_mismatch)
        else
            slots[key] = nil
            slot.chunks[#slot.chunks + 1] = content
            slot.frames[#slot.frames + 1] = frame
            r.message = table.concat(slot.chunks)
            r.fragments = slot.frames
            r.note = string.format("reassembled %d bytes", #r.message)
            for i = 1, #slot.frames - 1 do
                local earlier = results[slot.frames[i]]
                if earlier then
                    earlier.reassembled_in = frame
                end
            end
        end
    else
        drop_unfinished()
        if size < ELI_HEADER then
            refuse(refusal.begin_end_too_short)
        elseif not has_mark(content) then
            refuse(refusal.begin_end_no_mark)
        else
            local payload_size = u32le(content, 13)
            if payload_size >= SLICE then
                refuse(refusal.begin_end_too_large)
            elseif size - ELI_HEADER ~= payload_size then
                refuse(refusal.begin_end_size_mismatch)
            else
                r.whole = true  -- the datagram's own content is the message
            end
        end
    end
    return r
end

local function status_name(status)
    return statuses[status] or "not a status"
end

-- The platform message by ID: its fields in `tree`, its description (as the
-- peer tool words it) returned. `payload` is a TvbRange or nil when empty.
local function dissect_platform(id, payload, have, tree)
    local function short(name, need)
        tree:add_proto_expert_info(e.short_payload,
            string.format("%s needs %d payload bytes, has %d", name, need, have))
        return string.format("%s (payload of %d bytes, %d needed)", name, have, need)
    end
    if id == 1 then
        if have < 8 then
            return short("platform status", 8)
        end
        local status = payload(0, 4):le_uint()
        tree:add_le(f.status, payload(0, 4))
        tree:add_le(f.deployment, payload(4, 4))
        return string.format("platform status: status %d (%s), deploymentID 0x%08X", status,
                             status_name(status), payload(4, 4):le_uint())
    elseif id == 2 then
        return "status request"
    elseif id == 3 then
        if have < 4 then
            return short("unknown operation", 4)
        end
        tree:add_le(f.euid, payload(0, 4))
        return string.format("unknown operation: euid 0x%08X", payload(0, 4):le_uint())
    elseif id == 4 then
        if have < 4 then
            return short("versioned data pull", 4)
        end
        local euid = payload(0, 4):le_uint()
        tree:add_le(f.euid, payload(0, 4))
        return string.format("versioned data pull: euid 0x%08X", euid) ..
               (euid == 0xFFFFFFFF and " (all)" or "")
    end
    return string.format("platform message with unhandled ID %d", id)
end

-- A whole ELI message in `tvb` (at least the ELI header long): its header
-- and platform message in `tree`; returns the description.
local function dissect_message(tvb, tree)
    local t = tree:add(tvb(), "ELI message")
    local mark = tvb(0, 2):le_uint()
    local version = tvb(2, 1):uint()
    local domain = tvb(3, 1):uint()
    local lp = tvb(4, 4):le_uint()
    local id = tvb(8, 4):le_uint()
    local payload_size = tvb(12, 4):le_uint()
    local seq = tvb(16, 4):le_uint()
    t:add_le(f.mark, tvb(0, 2))
    t:add(f.version, tvb(2, 1))
    t:add(f.domain, tvb(3, 1))
    t:add_le(f.lp, tvb(4, 4))
    t:add_le(domain == 2 and f.id or f.uid, tvb(8, 4))
    t:add_le(f.payload_size, tvb(12, 4))
    t:add_le(f.seq, tvb(16, 4))
    local line = ""
    if mark ~= 0xEC0A then
        t:add_proto_expert_info(e.no_mark)
        line = string.format("no ECOA mark (0x%04X) ", mark)
    end
    line = line .. string.format("ELI v%d lp %d seq %d payload %d: ", version, lp, seq,
                                 payload_size)
    local have = tvb:len() - ELI_HEADER
    if payload_size < have then
        have = payload_size  -- bytes beyond the announced payload are not the message's
    end
    local payload = have > 0 and tvb(ELI_HEADER, have) or nil
    if payload then
        t:add(f.payload, payload)
    end
    t:set_text(string.format("ELI message, %d bytes: %s", tvb:len(),
                             domain == 2 and (message_ids[id] or "unhandled ID " .. id)
                                 or (domains[domain] or "domain " .. domain)))
    if domain == 1 then
        return line .. string.format("service operation UID %d", id)
    elseif domain == 2 then
        return line .. dissect_platform(id, payload, have, t)
    end
    return line .. string.format("domain %d, ID %d", domain, id)
end

-- UDP hands a datagram to the dissector of its lower port. A program's
-- socket with a system-chosen port may happen to get one of the lock's
-- (60001 while no PF manager runs, say), so each dissector first looks at
-- the port the datagram is sent to: one of another dissector's is handed to
-- it, one of none of them is declined (0). Nil: the datagram is `own`'s.
local by_destination = {}  -- [port] = the dissecting function
local function elsewhere(own, tvb, pinfo, tree)
    local other = by_destination[pinfo.dst_port]
    if other == own then
        return nil
    elseif other then
        other(tvb, pinfo, tree)
        return tvb:len()
    end
    return 0
end

local function dissect_eli(tvb, pinfo, tree)
    local handled = elsewhere(dissect_eli, tvb, pinfo, tree)
    if handled then
        return handled
    end
    local size = tvb:len()
    -- A datagram quoted by an ICMP error is a copy, cut short: it is shown,
    -- but it is not a datagram the receiver got, so it takes no part in
    -- reassembly.
    local quoted = pinfo.in_error_pkt
    if not quoted then
        pinfo.cols.protocol = "ELI"
    end
    local root = tree:add(eli, tvb())
    local r = quoted and { refusals = {} } or results[pinfo.number]
    local byte0, chid
    if size >= FRAGMENT_HEADER then
        byte0 = tvb(0, 1):uint()
        chid = tvb(1, 1):uint()
    end
    if not r then
        if size < FRAGMENT_HEADER then
            r = { refusals = { refusal.datagram_too_short } }
        else
            local content = size > FRAGMENT_HEADER and tvb(FRAGMENT_HEADER):raw() or ""
            local key = string.format("%s:%d>%d/%d/%d", tostring(pinfo.src), pinfo.src_port,
                                      pinfo.dst_port, byte0 % 16, chid)
            r = reassemble(key, pinfo.number, part_of(byte0), content)
        end
        results[pinfo.number] = r
    end

    local line = string.format("%d bytes", size)
    if byte0 then
        local part = part_of(byte0)
        local fh = root:add(tvb(0, FRAGMENT_HEADER), "Fragment header")
        fh:add(f.platform, tvb(0, 1))
        fh:add(f.part, tvb(0, 1), part_names[part])
        fh:add(f.channel, tvb(1, 1))
        fh:add_le(f.counter, tvb(2, 2))
        local counter = tvb(2, 2):le_uint()
        fh:set_text(string.format("Fragment header: %s, platform %d, channel %d, counter %d",
                                  part_names[part], byte0 % 16, chid, counter))
        line = line .. string.format(" %s plid %d chid %d counter %d", part_names[part],
                                     byte0 % 16, chid, counter)
    end
    if r.note then
        line = line .. " " .. r.note
    end
    for _, text in ipairs(r.refusals) do
        root:add_proto_expert_info(e.refused, text)
        if text == refusal.second_message then
            -- the datagram itself is still handled
            line = line .. " (dropped the unfinished message before it)"
        else
            line = line .. " refused: " .. text:gsub("^reassemble ERROR %-%s+", "")
        end
    end
    if r.reassembled_in then
        root:add(f.reassembled_in, r.reassembled_in)
    end
    if r.dropped_in then
        root:add(f.dropped_in, r.dropped_in)
    end

    local message
    if r.whole then
        message = tvb(FRAGMENT_HEADER):tvb()
    elseif r.message then
        message = ByteArray.new(r.message, true):tvb("Reassembled ELI message")
        local ft = root:add(f.fragments, #r.fragments)
        for _, frame in ipairs(r.fragments) do
            ft:add(f.fragment, frame)
        end
        root:add(f.reassembled_length, #r.message)
    elseif size > FRAGMENT_HEADER then
        root:add(f.content, tvb(FRAGMENT_HEADER))
    end
    if message then
        line = line .. " | " .. dissect_message(message, root)
    end
    root:append_text(": " .. line)
    if not quoted then
        pinfo.cols.info = line
    end
end

---------------------------------------------------------------------------
-- The control panel
---------------------------------------------------------------------------

local lockpanel = Proto("lockpanel", "Lock control panel")

local function key_meaning(byte)
    if byte >= 0x30 and byte <= 0x39 then
        return "digit"
    elseif byte == 0x4C or byte == 0x6C then
        return "lock"
    elseif byte == 0x52 or byte == 0x72 then
        return "reset"
    end
    return "ignored"
end

local p = {
    key = ProtoField.string("lockpanel.key", "Key"),
    meaning = ProtoField.string("lockpanel.meaning", "Meaning"),
    unread = ProtoField.bytes("lockpanel.unread", "Bytes the lock does not look at"),
    display = ProtoField.string("lockpanel.display", "Display"),
}
lockpanel.fields = p

local pe = {
    empty = ProtoExpert.new("lockpanel.empty", "Empty key datagram: the lock skips it",
                            expert.group.PROTOCOL, expert.severity.NOTE),
    display_size = ProtoExpert.new("lockpanel.display_size",
                                   "A display text is exactly four bytes",
                                   expert.group.MALFORMED, expert.severity.WARN),
}
lockpanel.experts = pe

-- Control characters as \xNN, so that what a sender puts in a text cannot
-- reach the terminal of someone reading tshark's output.
local function printable(text)
    return (text:gsub("[%z\1-\31\127]", function(c)
        return string.format("\\x%02X", c:byte())
    end))
end

local function dissect_lockpanel(tvb, pinfo, tree)
    local handled = elsewhere(dissect_lockpanel, tvb, pinfo, tree)
    if handled then
        return handled
    end
    local size = tvb:len()
    pinfo.cols.protocol = "LOCKPANEL"
    local t = tree:add(lockpanel, tvb())
    if pinfo.dst_port == KEY_PORT then
        if size == 0 then
            t:add_proto_expert_info(pe.empty)
            pinfo.cols.info = "key: empty datagram, skipped"
            t:append_text(": empty key datagram")
            return
        end
        local byte = tvb(0, 1):uint()
        local meaning = key_meaning(byte)
        local shown = printable(string.char(byte))
        local k = t:add(p.key, tvb(0, 1), shown)
        k:append_text(" (" .. meaning .. ")")
        k:add(p.meaning, tvb(0, 1), meaning)
        if size > 1 then
            t:add(p.unread, tvb(1))
        end
        local line = string.format("key '%s' (%s)", shown, meaning)
        if size > 1 then
            line = line .. string.format(", %d bytes", size)
        end
        t:append_text(": " .. line)
        pinfo.cols.info = line
    else
        local text = printable(size > 0 and tvb():raw() or "")
        if size > 0 then
            t:add(p.display, tvb(), text)
        else
            t:add(p.display, text)
        end
        if size ~= 4 then
            t:add_proto_expert_info(pe.display_size,
                string.format("A display text is exactly four bytes, this one %d", size))
        end
        local line = string.format("display \"%s\"", text)
        t:append_text(": " .. line)
        pinfo.cols.info = line
    end
    return
end

---------------------------------------------------------------------------
-- Monitoring
---------------------------------------------------------------------------

local ecoalog = Proto("ecoalog", "ECOA monitoring log")

local kinds = { [3] = "module state", [4] = "container line", [5] = "module line" }
local m = {
    kind = ProtoField.uint8("ecoalog.kind", "Kind", base.DEC, kinds),
    instance = ProtoField.string("ecoalog.instance", "Instance"),
    state = ProtoField.string("ecoalog.state", "State"),
    tag = ProtoField.string("ecoalog.tag", "Tag"),
    level = ProtoField.string("ecoalog.level", "Level"),
    seconds = ProtoField.int64("ecoalog.seconds", "Seconds", base.DEC),
    nanoseconds = ProtoField.int64("ecoalog.nanoseconds", "Nanoseconds", base.DEC),
    text = ProtoField.string("ecoalog.text", "Text"),
    line = ProtoField.string("ecoalog.line", "Line"),
}
ecoalog.fields = m

local me = {
    malformed = ProtoExpert.new("ecoalog.malformed", "Not a monitoring line of a known kind",
                                expert.group.MALFORMED, expert.severity.WARN),
}
ecoalog.experts = me

-- A signed decimal as the lock prints it; nil for anything else (or more
-- digits than a Lua number holds exactly).
local function decimal(s)
    if not s:match("^%-?%d+$") or #s > 15 then
        return nil
    end
    return tonumber(s)
end

-- A final newline is not shown.
local function shown(text)
    return printable((text:gsub("\n$", "")))
end

local function dissect_ecoalog(tvb, pinfo, tree)
    local handled = elsewhere(dissect_ecoalog, tvb, pinfo, tree)
    if handled then
        return handled
    end
    local size = tvb:len()
    pinfo.cols.protocol = "ECOALOG"
    local t = tree:add(ecoalog, tvb())
    local line = size > 0 and tvb():raw() or ""
    local kind = line:sub(1, 3)
    local body = line:sub(4)
    -- The tree items' ranges: offsets into the datagram (0-based).
    local function range(from, n)
        if n <= 0 then
            return nil
        end
        return tvb(from, n)
    end
    local function add_string(field, from, text)
        local r = range(from, #text)
        if r then
            t:add(field, r, shown(text))
        else
            t:add(field, "")
        end
    end
    local info
    if kind == "$3_" then
        -- instance ":" state; the state names hold no colon
        local instance, state = body:match("^(.*):([^:]*)$")
        t:add(m.kind, tvb(1, 1), 3)
        if instance then
            add_string(m.instance, 3, instance)
            add_string(m.state, 3 + #instance + 1, state)
        else
            add_string(m.instance, 3, body)
        end
        info = "[state]     " .. shown(body)
    elseif kind == "$4_" or kind == "$5_" then
        -- tag "~" level "/" seconds " " nanoseconds ":" text
        local tilde = body:find("~", 1, true)
        local slash = tilde and body:find("/", tilde, true)
        local space = slash and body:find(" ", slash, true)
        local colon = space and body:find(":", space, true)
        local s = colon and decimal(body:sub(slash + 1, space - 1))
        local ns = colon and decimal(body:sub(space + 1, colon - 1))
        if s and ns then
            local tag = body:sub(1, tilde - 1)
            local level = body:sub(tilde + 1, slash - 1)
            local text = body:sub(colon + 1)
            t:add(m.kind, tvb(1, 1), kind == "$4_" and 4 or 5)
            add_string(m.tag, 3, tag)
            add_string(m.level, 3 + tilde, level)
            t:add(m.seconds, tvb(3 + slash, space - slash - 1), Int64.new(s))
            t:add(m.nanoseconds, tvb(3 + space, colon - space - 1), Int64.new(ns))
            add_string(m.text, 3 + colon, text)
            info = string.format("%s %d.%09d %s %s: %s",
                                 kind == "$4_" and "[container]" or "[module]   ", s, ns,
                                 shown(tag), shown(level), shown(text))
        end
    end
    if not info then
        t:add_proto_expert_info(me.malformed)
        add_string(m.line, 0, line)
        info = "[other]     " .. shown(line)
    end
    t:append_text(": " .. info)
    pinfo.cols.info = info
    return
end

---------------------------------------------------------------------------

local udp = DissectorTable.get("udp.port")
eli.dissector = dissect_eli
lockpanel.dissector = dissect_lockpanel
ecoalog.dissector = dissect_ecoalog
for _, port in ipairs(ELI_PORTS) do
    by_destination[port] = dissect_eli
    udp:add(port, eli)
end
by_destination[KEY_PORT] = dissect_lockpanel
by_destination[DISPLAY_PORT] = dissect_lockpanel
by_destination[MONITOR_PORT] = dissect_ecoalog
udp:add(KEY_PORT, lockpanel)
udp:add(DISPLAY_PORT, lockpanel)
udp:add(MONITOR_PORT, ecoalog)
