-- Wireshark and tshark dissectors for what the combination lock puts on the
-- wire:
--
--   eli        ELI datagrams between pdTumblerix (UDP 60000) and its PF
--              manager (UDP 60001): the fragment header, the ELI header and
--              the platform messages. Messages spread over several datagrams
--              are joined with the lock's own rules (per receiver, keyed by
--              the sender's address and port, platform and channel, within
--              the lock's budget of bytes and messages), shown whole on
--              their END datagram, and every datagram the lock's reassembly
--              refuses carries an expert item with the text of the lock's
--              log line.
--   lockpanel  the control panel: one key a datagram to UDP 9000, four
--              display characters a datagram to UDP 9001.
--   ecoalog    monitoring lines to UDP 60421, one line a datagram ("$3_",
--              "$4_" and "$5_" lines split into their fields).
--
-- Each protocol has its ports as a preference (eli.udp.port,
-- lockpanel.udp.key_port and lockpanel.udp.display_port, ecoalog.udp.port)
-- and can be chosen with Decode As on any port; a heuristic on UDP finds ELI
-- on ports nobody registered. The Info column reads like the lines of
-- tumblerix-pf-peer and tumblerix-monitor, the kind of message first.
-- Install with `make install-wireshark-plugin`, or run one capture with
-- `tshark -X lua_script:tools/wireshark/tumblerix.lua`.
--
-- Sizes are the datagram's reported length, not what the capture kept: a
-- frame cut short by the snap length is marked, decoded as far as it was
-- captured, and takes no part in reassembly. Every length is checked before
-- a byte is read, so no datagram, however malformed or cut, makes a
-- dissector fail.

local FRAGMENT_HEADER = 4
local ELI_HEADER = 20
local SLICE = 65503              -- the ELI bytes of a full fragment
local LARGEST = 5 * SLICE        -- the largest message the platform sends
local BUDGET = 4 * 1024 * 1024   -- bytes a receiver holds for messages under assembly
local MAX_UNDER_ASSEMBLY = 32    -- messages a receiver assembles at once

local BEGIN, MIDDLE, END, BEGIN_END = 0, 1, 2, 3  -- byte 0, bits 0x30
local part_names = { [BEGIN] = "BEGIN", [MIDDLE] = "MIDDLE", [END] = "END",
                     [BEGIN_END] = "BEGIN-END" }

-- Reading of little-endian fields from a Lua string (1-based offset).
local function u32le(s, at)
    local a, b, c, d = s:byte(at, at + 3)
    return a + b * 256 + c * 65536 + d * 16777216
end

local udp = DissectorTable.get("udp.port")

-- The dissector of this plugin that owns UDP port `port` now (through its
-- preference or through Decode As), by protocol name; nil when none does.
local function owner_of(port)
    local d = udp:get_dissector(port)
    return d and tostring(d):lower() or nil
end

-- UDP offers a datagram to the dissector of its lower port first, then to
-- the higher one's. A program's socket with a system-chosen port may happen
-- to get one of the lock's (60001 while no PF manager runs, say), so each
-- dissector takes only datagrams sent to a port it owns and declines the
-- rest: UDP then offers them to the other port's dissector, and the
-- declining protocol is left out of frame.protocols.
local function sent_to(name, pinfo)
    return owner_of(pinfo.dst_port) == name
end

-- A frame the snap length cut: marked in `tree`; true when cut.
local function mark_cut(tvb, tree, item)
    if tvb:len() < tvb:reported_len() then
        tree:add_proto_expert_info(item, string.format(
            "Packet size limited during capture: %d of %d bytes captured", tvb:len(),
            tvb:reported_len()))
        return true
    end
    return false
end

-- The captured part of `tvb` from `offset`, at most `n` bytes (nil: to its
-- end); nil when nothing of it was captured.
local function captured(tvb, offset, n)
    local have = tvb:len() - offset
    if n and n < have then
        have = n
    end
    if have <= 0 then
        return nil
    end
    return tvb(offset, have)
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
    fragment_header = ProtoField.none("eli.fragment_header", "Fragment header"),
    reserved = ProtoField.uint8("eli.reserved", "Reserved", base.HEX, nil, 0xC0),
    part = ProtoField.uint8("eli.part", "Part", base.DEC, part_names, 0x30),
    platform = ProtoField.uint8("eli.platform", "Platform", base.DEC, nil, 0x0F),
    channel = ProtoField.uint8("eli.channel", "Channel", base.DEC),
    counter = ProtoField.uint16("eli.counter", "Counter", base.DEC),
    content = ProtoField.bytes("eli.content", "Content"),
    message = ProtoField.none("eli.message", "ELI message"),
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
    fragments = ProtoField.none("eli.fragments", "Message fragments"),
    fragment = ProtoField.framenum("eli.fragment", "Message fragment", base.NONE),
    fragment_count = ProtoField.uint32("eli.fragment.count", "Message fragment count", base.DEC),
    fragment_error = ProtoField.framenum("eli.fragment.error",
                                         "Message dropped unfinished in frame", base.NONE),
    reassembled_in = ProtoField.framenum("eli.reassembled_in", "Reassembled in", base.NONE),
    reassembled_length = ProtoField.uint32("eli.reassembled.length",
                                           "Reassembled ELI length", base.DEC),
    refused = ProtoField.string("eli.refused", "Refused by the lock's reassembly"),
}
eli.fields = f

local E, W = expert.severity.ERROR, expert.severity.WARN
local MALFORMED, REASSEMBLE = expert.group.MALFORMED, expert.group.REASSEMBLE

-- What the lock logs when its reassembly refuses a datagram or drops a
-- message, without the final newline, each with its own expert field. A
-- datagram that is malformed in itself is an error; one that does not fit
-- the state of reassembly (out of order, of the wrong size for where it
-- comes) a warning. The expert item's text is the lock's line, so a line in
-- the lock's log and a datagram in the capture are matched by a search for
-- it. `drops`: the line is about an earlier message the lock dropped, the
-- datagram itself is handled.
local function condition(name, text, group, severity, drops)
    return { text = text, drops = drops,
             expert = ProtoExpert.new("eli.refused." .. name, text, group, severity) }
end
local refusal = {
    second_message = condition("second_message",
        "reassemble ERROR - received a 2nd message from same sender without completing 1st!",
        REASSEMBLE, W, true),
    oldest_dropped = condition("oldest_dropped",
        "reassemble ERROR - dropped the oldest message under assembly to make room",
        REASSEMBLE, W, true),
    begin_no_mark = condition("begin_no_mark",
        "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)", MALFORMED, E),
    begin_not_full = condition("begin_not_full",
        "reassemble ERROR - received a BEGIN message not of full size (65503)", REASSEMBLE, W),
    middle_before_begin = condition("middle_before_begin",
        "reassemble ERROR - MIDDLE received before BEGIN", REASSEMBLE, W),
    middle_not_full = condition("middle_not_full",
        "reassemble ERROR - received a MIDDLE message not of full size (65503)", REASSEMBLE, W),
    end_before_begin = condition("end_before_begin",
        "reassemble ERROR - END received before BEGIN", REASSEMBLE, W),
    size_mismatch = condition("size_mismatch",
        "reassemble ERROR - Total assembled size does not match expected payload size",
        REASSEMBLE, W),
    begin_end_no_mark = condition("begin_end_no_mark",
        "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)", MALFORMED, E),
    begin_end_too_large = condition("begin_end_too_large",
        "reassemble ERROR -  received a BEGIN-END message with payload size > 65503",
        MALFORMED, E),
    begin_end_size_mismatch = condition("begin_end_size_mismatch",
        "reassemble ERROR -  message size received is not the same as ELI Header payload size",
        MALFORMED, E),
    datagram_too_short = condition("datagram_too_short",
        "reassemble ERROR - datagram shorter than the 4-byte fragment header", MALFORMED, E),
    begin_end_too_short = condition("begin_end_too_short",
        "reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header", MALFORMED, E),
    begin_too_large = condition("begin_too_large",
        "reassemble ERROR - BEGIN message announces more than 327515 bytes", MALFORMED, E),
    begin_too_small = condition("begin_too_small",
        "reassemble ERROR - BEGIN message announces fewer bytes than it carries", MALFORMED, E),
    middle_past_size = condition("middle_past_size",
        "reassemble ERROR - MIDDLE message goes past the announced size", REASSEMBLE, W),
}

local e = {
    short_payload = ProtoExpert.new("eli.short_payload", "Payload too short for the message",
                                    MALFORMED, E),
    no_mark = ProtoExpert.new("eli.no_mark", "No ECOA mark in the ELI header", MALFORMED, E),
    reserved = ProtoExpert.new("eli.reserved_set",
                               "Reserved bits of the fragment header set (the lock ignores them)",
                               expert.group.PROTOCOL, expert.severity.NOTE),
    truncated = ProtoExpert.new("eli.truncated", "Packet size limited during capture",
                                expert.group.UNDECODED, W),
}
for _, c in pairs(refusal) do
    e[#e + 1] = c.expert
end
eli.experts = e

eli.prefs["udp.port"] = Pref.range("UDP ports", "60000,60001",
                                   "UDP ports of ELI: the lock's (60000) and its PF manager's",
                                   65535)
eli.prefs.reassemble = Pref.bool("Reassemble messages spread over several datagrams", true,
    "Join BEGIN, MIDDLE and END datagrams with the lock's rules, and flag what the lock " ..
    "refuses; off, every datagram is shown by itself")
eli.prefs.heuristic = Pref.bool("Look for ELI on other UDP ports", true,
    "Claim a datagram on a port no dissector owns when its ELI header and its size agree")

-- Reassembly state of the first pass over a capture, and what it found for
-- each frame, kept for every later dissection of that frame (a click in the
-- GUI, the second pass of tshark -2).
--   receivers[receiving address:port] = { slots = {[key] = slot}, order = {slot, ...}, held }
-- `order` holds the messages under assembly, oldest BEGIN first, `held` the
-- bytes they announced; a slot marked `unknown` is one a cut frame left in a
-- state the capture cannot tell.
local receivers = {}
local results = {}    -- [frame number] = result
local heuristic = {}  -- [frame number] = true when the heuristic claimed it

function eli.init()
    receivers = {}
    results = {}
    heuristic = {}
end

local function has_mark(content)
    return content:byte(1) == 0x0A and content:byte(2) == 0xEC
end

-- A receiver is the address and port datagrams go to; within it a slot is
-- the sender's address and port, platform and channel, as the lock keys it.
local function receiver_name(pinfo)
    return tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

local function slot_key(pinfo, byte0, chid)
    return string.format("%s:%d/%d/%d", tostring(pinfo.src), pinfo.src_port, byte0 % 16, chid)
end

local function receiver_of(pinfo)
    local name = receiver_name(pinfo)
    local rx = receivers[name]
    if not rx then
        rx = { slots = {}, order = {}, held = 0 }
        receivers[name] = rx
    end
    return rx
end

-- The slot of a datagram the heuristic looks at, when its receiver has one.
local function existing_slot(pinfo, byte0, chid)
    local rx = receivers[receiver_name(pinfo)]
    return rx and rx.slots[slot_key(pinfo, byte0, chid)]
end

-- Takes a message off the receiver's list of messages under assembly.
local function release(rx, slot)
    for i, s in ipairs(rx.order) do
        if s == slot then
            table.remove(rx.order, i)
            rx.held = rx.held - slot.expected
            break
        end
    end
    rx.slots[slot.key] = nil
end

-- Ends a message under assembly unfinished; its datagrams link to `frame`.
local function drop(rx, slot, frame)
    for _, earlier in ipairs(slot.frames) do
        if results[earlier] then
            results[earlier].dropped_in = frame
        end
    end
    release(rx, slot)
end

-- One datagram of `size` bytes after its fragment header through the lock's
-- reassembly rules, in the lock's order of checks. `content` is what follows
-- the fragment header (all of it: the frame was not cut). Returns the
-- frame's result: `conditions` (in the order the lock logs them), `note` for
-- the Info column, and on a completed message `message` (its bytes),
-- `fragments` (its frame numbers) and `sizes` (their lengths).
local function reassemble(rx, key, frame, part, content)
    local r = { conditions = {} }
    local function say(c)
        r.conditions[#r.conditions + 1] = c
    end
    local slot = rx.slots[key]
    local function drop_unfinished()
        if slot then
            if slot.unknown then
                rx.slots[key] = nil  -- whether the lock held a message here is not known
            else
                drop(rx, slot, frame)
                say(refusal.second_message)
            end
            slot = nil
        end
    end
    local size = #content
    if (part == MIDDLE or part == END) and slot and slot.unknown then
        if part == END then
            rx.slots[key] = nil  -- after an END the lock's slot is empty, whatever it held
        end
        r.unjudged = true
        r.note = "not judged: an earlier datagram on this slot was cut by the capture"
        return r
    end
    if part == BEGIN then
        drop_unfinished()
        if size >= 2 and not has_mark(content) then
            say(refusal.begin_no_mark)
        elseif size ~= SLICE then
            say(refusal.begin_not_full)
        else
            local expected = u32le(content, 13) + ELI_HEADER
            if expected > LARGEST then
                say(refusal.begin_too_large)
            elseif expected < SLICE then
                say(refusal.begin_too_small)
            else
                -- Room for the new message: the oldest go first.
                while #rx.order > 0 and (#rx.order == MAX_UNDER_ASSEMBLY or
                                         rx.held > BUDGET - expected) do
                    drop(rx, rx.order[1], frame)
                    say(refusal.oldest_dropped)
                end
                slot = { key = key, chunks = { content }, frames = { frame }, sizes = { size },
                         current = SLICE, expected = expected }
                rx.slots[key] = slot
                rx.order[#rx.order + 1] = slot
                rx.held = rx.held + expected
                r.note = string.format("assembling %d of %d bytes", SLICE, expected)
            end
        end
    elseif part == MIDDLE then
        if not slot then
            say(refusal.middle_before_begin)
        elseif size ~= SLICE then
            say(refusal.middle_not_full)  -- the message stays under assembly
        elseif slot.current + SLICE > slot.expected then
            drop(rx, slot, frame)
            say(refusal.middle_past_size)
        else
            slot.chunks[#slot.chunks + 1] = content
            slot.frames[#slot.frames + 1] = frame
            slot.sizes[#slot.sizes + 1] = size
            slot.current = slot.current + SLICE
            r.note = string.format("assembling %d of %d bytes", slot.current, slot.expected)
        end
    elseif part == END then
        if not slot then
            say(refusal.end_before_begin)
        elseif slot.current + size ~= slot.expected then
            drop(rx, slot, frame)
            say(refusal.size_mismatch)
        else
            slot.chunks[#slot.chunks + 1] = content
            slot.frames[#slot.frames + 1] = frame
            slot.sizes[#slot.sizes + 1] = size
            release(rx, slot)
            r.message = table.concat(slot.chunks)
            r.fragments = slot.frames
            r.sizes = slot.sizes
            r.note = string.format("reassembled %d bytes from %d datagrams", #r.message,
                                   #slot.frames)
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
            say(refusal.begin_end_too_short)
        elseif not has_mark(content) then
            say(refusal.begin_end_no_mark)
        else
            local payload_size = u32le(content, 13)
            if payload_size >= SLICE then
                say(refusal.begin_end_too_large)
            elseif size - ELI_HEADER ~= payload_size then
                say(refusal.begin_end_size_mismatch)
            else
                r.whole = true  -- the datagram's own content is the message
            end
        end
    end
    return r
end

-- A frame the capture cut leaves its slot in a state the capture cannot
-- tell: whatever the lock did with it, what follows on that slot is not
-- judged until a new message begins there.
local function forget(rx, key)
    local slot = rx.slots[key]
    if slot and not slot.unknown then
        release(rx, slot)
    end
    rx.slots[key] = { unknown = true, key = key }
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

-- An ELI message in `tvb` (whole, or the first fragment of one): its header
-- and platform message in `tree`, as far as `tvb` holds them. Returns what
-- it is (the Info column's head) and the ELI header's summary.
local function dissect_message(tvb, tree)
    local t = tree:add(f.message, tvb())
    if tvb:len() < ELI_HEADER then
        t:append_text(string.format(", %d bytes: shorter than the ELI header", tvb:len()))
        return "ELI message shorter than its header", ""
    end
    -- The mark is two bytes, 0x0A then 0xEC, read in the order they come.
    local mark = tvb(0, 2):uint()
    local version = tvb(2, 1):uint()
    local domain = tvb(3, 1):uint()
    local lp = tvb(4, 4):le_uint()
    local id = tvb(8, 4):le_uint()
    local payload_size = tvb(12, 4):le_uint()
    local seq = tvb(16, 4):le_uint()
    t:add(f.mark, tvb(0, 2))
    t:add(f.version, tvb(2, 1))
    t:add(f.domain, tvb(3, 1))
    t:add_le(f.lp, tvb(4, 4))
    t:add_le(domain == 2 and f.id or f.uid, tvb(8, 4))
    t:add_le(f.payload_size, tvb(12, 4))
    t:add_le(f.seq, tvb(16, 4))
    local header = ""
    if mark ~= 0x0AEC then
        t:add_proto_expert_info(e.no_mark)
        header = string.format("no ECOA mark (0x%04X) ", mark)
    end
    header = header .. string.format("ELI v%d lp %d seq %d payload %d", version, lp, seq,
                                     payload_size)
    local have = tvb:len() - ELI_HEADER
    if payload_size < have then
        have = payload_size  -- bytes beyond the announced payload are not the message's
    end
    local payload = have > 0 and tvb(ELI_HEADER, have) or nil
    if payload then
        t:add(f.payload, payload)
    end
    t:append_text(string.format(", %d bytes: %s", tvb:len(),
                                domain == 2 and (message_ids[id] or "unhandled ID " .. id)
                                    or (domains[domain] or "domain " .. domain)))
    local what
    if domain == 1 then
        what = string.format("service operation UID %d", id)
    elseif domain == 2 then
        what = dissect_platform(id, payload, have, t)
    else
        what = string.format("domain %d, ID %d", domain, id)
    end
    return what, header
end

-- The list of a reassembled message's datagrams, as Wireshark lists
-- fragments: frame, byte range within the message, length.
local function add_fragments(root, r, message_tvb)
    local total = #r.message
    local list = {}
    for i, frame in ipairs(r.fragments) do
        list[i] = string.format("#%d(%d)", frame, r.sizes[i])
    end
    local ft = root:add(f.fragments, message_tvb())
    ft:set_text(string.format("%d Message fragments (%d bytes): %s", #r.fragments, total,
                              table.concat(list, ", ")))
    ft:set_generated()
    local from = 0
    for i, frame in ipairs(r.fragments) do
        local size = r.sizes[i]
        local item = ft:add(f.fragment, message_tvb(from, size), frame)
        item:set_text(string.format("Frame: %d, payload: %d-%d (%d bytes)", frame, from,
                                    from + size - 1, size))
        item:set_generated()
        from = from + size
    end
    ft:add(f.fragment_count, #r.fragments):set_generated()
    ft:add(f.reassembled_length, total):set_generated()
end

local function dissect_eli(tvb, pinfo, tree)
    local size = tvb:reported_len()
    local have = tvb:len()
    -- A datagram quoted by an ICMP error is a copy, cut short: it is shown,
    -- but it is not a datagram the receiver got, so it takes no part in
    -- reassembly.
    local quoted = pinfo.in_error_pkt
    if not quoted then
        pinfo.cols.protocol = "ELI"
    end
    local root = tree:add(eli, tvb())
    local cut = mark_cut(tvb, root, e.truncated)
    local joining = eli.prefs.reassemble and not quoted and not cut
    local r = joining and results[pinfo.number]
    local byte0, chid, counter
    if have >= FRAGMENT_HEADER then
        byte0 = tvb(0, 1):uint()
        chid = tvb(1, 1):uint()
        counter = tvb(2, 2):le_uint()
    end
    local part = byte0 and math.floor(byte0 / 16) % 4
    if not r then
        r = { conditions = {} }
        if size < FRAGMENT_HEADER and not quoted and not cut then
            r.conditions = { refusal.datagram_too_short }
        elseif joining then
            local content = size > FRAGMENT_HEADER and tvb(FRAGMENT_HEADER):raw() or ""
            r = reassemble(receiver_of(pinfo), slot_key(pinfo, byte0, chid), pinfo.number, part,
                           content)
        elseif cut and eli.prefs.reassemble and not quoted and byte0 and
               not pinfo.visited then
            forget(receiver_of(pinfo), slot_key(pinfo, byte0, chid))
        end
        if joining then
            results[pinfo.number] = r
        end
    end

    local fh_line = string.format("%d bytes", size)
    if byte0 then
        local fh = root:add(f.fragment_header, tvb(0, FRAGMENT_HEADER))
        local reserved = fh:add(f.reserved, tvb(0, 1))
        if byte0 >= 0x40 then
            reserved:add_proto_expert_info(e.reserved)
        end
        fh:add(f.part, tvb(0, 1))
        fh:add(f.platform, tvb(0, 1))
        fh:add(f.channel, tvb(1, 1))
        fh:add_le(f.counter, tvb(2, 2))
        fh:append_text(string.format(": %s, platform %d, channel %d, counter %d",
                                     part_names[part], byte0 % 16, chid, counter))
        fh_line = string.format("%s plid %d chid %d counter %d, %d bytes", part_names[part],
                                byte0 % 16, chid, counter, size)
    end
    if cut then
        fh_line = fh_line .. string.format(" (%d captured)", have)
        if byte0 and eli.prefs.reassemble and not quoted then
            fh_line = fh_line .. ", not reassembled: cut by the capture"
        end
    end
    if r.note then
        fh_line = fh_line .. ", " .. r.note
    end
    local head
    for _, c in ipairs(r.conditions) do
        root:add_proto_expert_info(c.expert, c.text)
        local said = c.text:gsub("^reassemble ERROR %-%s+", "")
        if c.drops then
            fh_line = fh_line .. ", " .. said
        else
            root:add(f.refused, c.text):set_generated()
            head = "refused: " .. said
        end
    end
    if r.reassembled_in then
        root:add(f.reassembled_in, r.reassembled_in):set_generated()
        fh_line = fh_line .. string.format(" [Reassembled in #%d]", r.reassembled_in)
    end
    if r.dropped_in then
        root:add(f.fragment_error, r.dropped_in):set_generated()
        fh_line = fh_line .. string.format(" [Dropped unfinished in #%d]", r.dropped_in)
    end

    local message, first
    if r.whole then
        message = tvb(FRAGMENT_HEADER):tvb()
    elseif r.message then
        message = ByteArray.new(r.message, true):tvb("Reassembled ELI message")
        add_fragments(root, r, message)
    elseif byte0 and (part == BEGIN_END or part == BEGIN) and not r.note and
           #r.conditions == 0 and have >= FRAGMENT_HEADER + ELI_HEADER then
        -- Not joined (reassembly off, or the frame cut): what the datagram
        -- carries of the message's start is shown by itself.
        message = tvb(FRAGMENT_HEADER, have - FRAGMENT_HEADER):tvb()
        first = part == BEGIN
    end
    if not message and have > FRAGMENT_HEADER then
        root:add(f.content, tvb(FRAGMENT_HEADER))
    end
    local line
    if message then
        local what, header = dissect_message(message, root)
        if first then
            what = "first fragment of " .. what
        end
        line = (head or what) .. " | " .. fh_line .. (header ~= "" and " | " .. header or "")
    else
        line = (head and head .. " | " or "") .. fh_line
    end
    root:append_text(": " .. line)
    if not quoted then
        pinfo.cols.info = line
    end
end

eli.dissector = function(tvb, pinfo, tree)
    if not sent_to("eli", pinfo) then
        return 0
    end
    dissect_eli(tvb, pinfo, tree)
    return tvb:reported_len()
end

-- ELI on a port nobody registered: claimed only when the datagram's own
-- sizes agree with its ELI header (the mark 0x0A 0xEC, no reserved bit, a
-- known domain, and the datagram exactly as long as the header says), or
-- when it continues a message the heuristic claimed the BEGIN of on the same
-- slot. Random or foreign traffic meets all of that by chance about once in
-- 2^50 datagrams, so the heuristic is on; the preference eli.heuristic
-- turns it off (tshark -o eli.heuristic:FALSE; Enabled Protocols does too in
-- the GUI).
local function looks_like_eli(tvb, pinfo)
    local size = tvb:reported_len()
    if tvb:len() < 2 then
        return false
    end
    local byte0 = tvb(0, 1):uint()
    if byte0 >= 0x40 then
        return false
    end
    local part = math.floor(byte0 / 16) % 4
    if part == MIDDLE or part == END then
        local slot = existing_slot(pinfo, byte0, tvb(1, 1):uint())
        return slot ~= nil and slot.heuristic == true
    end
    if tvb:len() < FRAGMENT_HEADER + ELI_HEADER then
        return false
    end
    local content = tvb(FRAGMENT_HEADER, ELI_HEADER)
    if content(0, 1):uint() ~= 0x0A or content(1, 1):uint() ~= 0xEC then
        return false
    end
    local domain = content(3, 1):uint()
    if domain ~= 1 and domain ~= 2 then
        return false
    end
    local payload_size = content(12, 4):le_uint()
    if part == BEGIN_END then
        return size == FRAGMENT_HEADER + ELI_HEADER + payload_size
    end
    local expected = payload_size + ELI_HEADER
    return size == FRAGMENT_HEADER + SLICE and expected >= SLICE and expected <= LARGEST
end

local function heuristic_eli(tvb, pinfo, tree)
    if pinfo.in_error_pkt or not eli.prefs.heuristic then
        return false
    end
    if not pinfo.visited then
        heuristic[pinfo.number] = looks_like_eli(tvb, pinfo)
    end
    if not heuristic[pinfo.number] then
        return false
    end
    dissect_eli(tvb, pinfo, tree)
    if not pinfo.visited and tvb:len() >= 2 then
        -- Marks a message the heuristic began, so that its MIDDLE and END
        -- datagrams are claimed too.
        local slot = existing_slot(pinfo, tvb(0, 1):uint(), tvb(1, 1):uint())
        if slot then
            slot.heuristic = true
        end
    end
    return true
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
                                   MALFORMED, W),
    truncated = ProtoExpert.new("lockpanel.truncated", "Packet size limited during capture",
                                expert.group.UNDECODED, W),
}
lockpanel.experts = pe

lockpanel.prefs["udp.key_port"] = Pref.uint("UDP port of the keys", 9000,
                                            "The port the lock listens on for keys")
lockpanel.prefs["udp.display_port"] = Pref.uint("UDP port of the display", 9001,
                                                "The port the lock sends the display text to")

-- Control characters as \xNN, so that what a sender puts in a text cannot
-- reach the terminal of someone reading tshark's output.
local function printable(text)
    return (text:gsub("[%z\1-\31\127]", function(c)
        return string.format("\\x%02X", c:byte())
    end))
end

-- Keys go to the key port, display texts to the display port; on a port
-- chosen with Decode As that is neither, a datagram of four bytes is taken
-- for a display text and any other for a key.
local function is_key(tvb, pinfo)
    if pinfo.dst_port == lockpanel.prefs["udp.key_port"] then
        return true
    elseif pinfo.dst_port == lockpanel.prefs["udp.display_port"] then
        return false
    end
    return tvb:reported_len() ~= 4
end

local function dissect_lockpanel(tvb, pinfo, tree)
    local size = tvb:reported_len()
    pinfo.cols.protocol = "LOCKPANEL"
    local t = tree:add(lockpanel, tvb())
    mark_cut(tvb, t, pe.truncated)
    local line
    if is_key(tvb, pinfo) then
        if size == 0 then
            t:add_proto_expert_info(pe.empty)
            line = "key: empty datagram, skipped"
        elseif tvb:len() == 0 then
            line = "key: not captured"
        else
            local byte = tvb(0, 1):uint()
            local meaning = key_meaning(byte)
            local shown = printable(string.char(byte))
            local k = t:add(p.key, tvb(0, 1), shown)
            k:append_text(" (" .. meaning .. ")")
            k:add(p.meaning, tvb(0, 1), meaning)
            local unread = captured(tvb, 1)
            if unread then
                t:add(p.unread, unread)
            end
            line = string.format("key '%s' (%s)", shown, meaning)
            if size > 1 then
                line = line .. string.format(", %d bytes", size)
            end
        end
    else
        local text = printable(tvb:len() > 0 and tvb():raw() or "")
        if tvb:len() > 0 then
            t:add(p.display, tvb(), text)
        else
            t:add(p.display, text)
        end
        if size ~= 4 then
            t:add_proto_expert_info(pe.display_size,
                string.format("A display text is exactly four bytes, this one %d", size))
        end
        line = string.format("display \"%s\"", text)
    end
    t:append_text(": " .. line)
    pinfo.cols.info = line
end

lockpanel.dissector = function(tvb, pinfo, tree)
    if not sent_to("lockpanel", pinfo) then
        return 0
    end
    dissect_lockpanel(tvb, pinfo, tree)
    return math.max(tvb:reported_len(), 1)  -- an empty key datagram is the panel's too
end

---------------------------------------------------------------------------
-- Monitoring
---------------------------------------------------------------------------

local ecoalog = Proto("ecoalog", "ECOA monitoring log")

local kinds = { [3] = "module state", [4] = "container line", [5] = "module line" }
local level_names = { [0] = "TRACE", [1] = "DEBUG", [2] = "INFO", [3] = "WARNING",
                      [4] = "ERROR", [5] = "FATAL", [6] = "Level1", [7] = "Level2",
                      [8] = "Level3" }
local level_numbers = {}
for number, name in pairs(level_names) do
    level_numbers[name] = number
end
local m = {
    kind = ProtoField.uint8("ecoalog.kind", "Kind", base.DEC, kinds),
    instance = ProtoField.string("ecoalog.instance", "Instance"),
    state = ProtoField.string("ecoalog.state", "State"),
    tag = ProtoField.string("ecoalog.tag", "Tag"),
    level_name = ProtoField.string("ecoalog.level_name", "Level name"),
    level = ProtoField.uint8("ecoalog.level", "Level", base.DEC, level_names),
    timestamp = ProtoField.absolute_time("ecoalog.timestamp", "Timestamp", base.UTC),
    seconds = ProtoField.int64("ecoalog.seconds", "Seconds", base.DEC),
    nanoseconds = ProtoField.int64("ecoalog.nanoseconds", "Nanoseconds", base.DEC),
    text = ProtoField.string("ecoalog.text", "Text"),
    line = ProtoField.string("ecoalog.line", "Line"),
}
ecoalog.fields = m

local me = {
    malformed = ProtoExpert.new("ecoalog.malformed", "Not a monitoring line of a known kind",
                                MALFORMED, W),
    nanoseconds = ProtoExpert.new("ecoalog.nanoseconds_range",
                                  "Nanoseconds outside 0 to 999999999",
                                  expert.group.PROTOCOL, expert.severity.NOTE),
    truncated = ProtoExpert.new("ecoalog.truncated", "Packet size limited during capture",
                                expert.group.UNDECODED, W),
}
ecoalog.experts = me

ecoalog.prefs["udp.port"] = Pref.range("UDP ports", "60421",
                                       "UDP ports of the monitoring endpoint", 65535)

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
    pinfo.cols.protocol = "ECOALOG"
    local t = tree:add(ecoalog, tvb())
    local cut = mark_cut(tvb, t, me.truncated)
    local line = tvb:len() > 0 and tvb():raw() or ""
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
            add_string(m.level_name, 3 + tilde, level)
            if level_numbers[level] then
                t:add(m.level, range(3 + tilde, #level), level_numbers[level]):set_generated()
            end
            -- The time as one value: nanoseconds outside a second carry into
            -- the seconds, as the clock would have counted them.
            local whole = s + math.floor(ns / 1000000000)
            local fraction = ns % 1000000000
            local stamp = range(3 + slash, colon - slash - 1)
            t:add(m.timestamp, stamp, NSTime.new(whole, fraction)):set_generated()
            t:add(m.seconds, tvb(3 + slash, space - slash - 1), Int64.new(s))
            local nsi = t:add(m.nanoseconds, tvb(3 + space, colon - space - 1), Int64.new(ns))
            if ns < 0 or ns >= 1000000000 then
                nsi:add_proto_expert_info(me.nanoseconds)
            end
            add_string(m.text, 3 + colon, text)
            info = string.format("%s %d.%09d %s %s: %s",
                                 kind == "$4_" and "[container]" or "[module]   ", whole,
                                 fraction, shown(tag), shown(level), shown(text))
        end
    end
    if not info then
        if not cut then
            t:add_proto_expert_info(me.malformed)
        end
        add_string(m.line, 0, line)
        info = "[other]     " .. shown(line)
    end
    t:append_text(": " .. info)
    pinfo.cols.info = info
end

ecoalog.dissector = function(tvb, pinfo, tree)
    if not sent_to("ecoalog", pinfo) then
        return 0
    end
    dissect_ecoalog(tvb, pinfo, tree)
    return math.max(tvb:reported_len(), 1)
end

---------------------------------------------------------------------------
-- Ports
---------------------------------------------------------------------------

-- The ports each protocol is registered on now, so that a change of its
-- preference moves it.
local registered = {}

local function register(proto, ports)
    local name = proto.name
    for _, port in ipairs(registered[name] or {}) do
        udp:remove(port, proto)
    end
    registered[name] = ports
    for _, port in ipairs(ports) do
        udp:add(port, proto)
    end
end

-- The ports of a range preference ("60000,60001", "5000-5002").
local function ports_of(range)
    local ports = {}
    for item in tostring(range):gmatch("[^,%s]+") do
        local from, to = item:match("^(%d+)%-(%d+)$")
        from = tonumber(from or item)
        to = tonumber(to or from)
        if from and to then
            for port = from, math.min(to, 65535) do
                ports[#ports + 1] = port
            end
        end
    end
    return ports
end

local function register_all()
    register(eli, ports_of(eli.prefs["udp.port"]))
    register(lockpanel, { lockpanel.prefs["udp.key_port"], lockpanel.prefs["udp.display_port"] })
    register(ecoalog, ports_of(ecoalog.prefs["udp.port"]))
end

eli.prefs_changed = register_all
lockpanel.prefs_changed = register_all
ecoalog.prefs_changed = register_all

register_all()
udp:add_for_decode_as(eli)
udp:add_for_decode_as(lockpanel)
udp:add_for_decode_as(ecoalog)
eli:register_heuristic("udp", heuristic_eli)
