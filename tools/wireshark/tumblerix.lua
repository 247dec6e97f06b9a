-- Wireshark and tshark dissectors for what the combination lock puts on the
-- wire:
--
--   eli        ELI datagrams between pdTumblerix (UDP 60000) and its PF
--              manager (UDP 60001): the fragment header, the ELI header and
--              the platform messages. Messages spread over several datagrams
--              are joined with the lock's own rules (per receiver, keyed by
--              the sender's address and port, platform and channel, within
--              the lock's budget of bytes and messages), shown whole on
--              their END datagram; every datagram to the lock that its
--              reassembly refuses carries an expert item with the text of
--              the lock's log line, on the field it is about, and counters
--              that skip or go back within a message are noted. Datagrams
--              to the PF manager are joined where they fit, not judged.
--   lockpanel  the control panel: one key a datagram to UDP 9000, four
--              display characters a datagram to UDP 9001.
--   ecoalog    monitoring lines to UDP 60421, one line a datagram ("$3_",
--              "$4_" and "$5_" lines split into their fields).
--
-- Each protocol has its ports as a preference (eli.udp.port,
-- lockpanel.udp.key_port and lockpanel.udp.display_port, ecoalog.udp.port)
-- and can be chosen with Decode As on any port; a heuristic on UDP (eli_udp)
-- finds ELI on ports nobody registered. The Info column reads like the lines of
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
-- Looked up once a port until the next redissection (a change of Decode As
-- or of a preference redissects, and every init empties the cache).
local owners = {}  -- [port] = protocol name, or false when none of ours

local function owner_of(port)
    local o = owners[port]
    if o == nil then
        local d = udp:get_dissector(port)
        o = d and tostring(d):lower() or false
        owners[port] = o
    end
    return o or nil
end

-- UDP offers a datagram to the dissector of its lower port first, then to
-- the higher one's. A dissector takes a datagram sent to a port it owns, and
-- one sent from a port it owns to a port no dissector owns (the answers of a
-- flow chosen with Decode As); it declines a datagram sent from its port to
-- another dissector's (a program's socket whose system-chosen port happens
-- to be one of the lock's, sending monitoring lines, say), so that UDP
-- offers it to the other port's dissector, and the declining protocol is
-- left out of frame.protocols.
local function claims(name, pinfo)
    local to = owner_of(pinfo.dst_port)
    return to == name or (to == nil and owner_of(pinfo.src_port) == name)
end

-- A frame the snap length cut: marked in `tree`; true when cut. The sizes
-- are frame.cap_len and frame.len.
local function mark_cut(tvb, tree, expert_field)
    if tvb:len() < tvb:reported_len() then
        tree:add_proto_expert_info(expert_field)
        return true
    end
    return false
end

-- What a dissector is given in place of the tree when tshark builds none
-- (a plain read for the summary lines, or -z expert): every tree call does
-- nothing, so the columns cost no items that nobody sees, except expert
-- items, which still go to the frame's expert infos through the (empty)
-- tree tshark gave. With a display filter or fields to print, tshark builds
-- a tree, and every item is added.
local NOTREE = {}
local untreed  -- the tree the current frame's dissector was given, empty
local function nothing()
    return NOTREE
end
setmetatable(NOTREE, { __index = function()
    return nothing
end })
NOTREE.add_proto_expert_info = function(_, ...)
    untreed:add_proto_expert_info(...)
    return NOTREE
end

local function tree_or_nothing(tree)
    if tree.text == nil then
        untreed = tree
        return NOTREE
    end
    return tree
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

-- A port preference checked: `value` when it is a UDP port, else `default`
-- with a message naming the preference.
local function checked_port(name, value, default)
    if value >= 1 and value <= 65535 then
        return value
    end
    report_failure(string.format("%s: %d is not a UDP port (1 to 65535); %d is used", name,
                                 value, default))
    return default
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
    fragment_header = ProtoField.none("eli.fragment_header", "Fragment header",
        "The 4-byte header of every ELI datagram: part, platform, channel, counter"),
    reserved = ProtoField.uint8("eli.reserved", "Reserved", base.HEX, nil, 0xC0,
        "Bits 6 and 7 of byte 0; 0 from every sender, ignored by the lock"),
    part = ProtoField.uint8("eli.part", "Part", base.DEC, part_names, 0x30,
        "Where the datagram's slice sits in its message: 0 BEGIN, 1 MIDDLE, 2 END, 3 BEGIN-END"),
    platform = ProtoField.uint8("eli.platform", "Platform", base.DEC, nil, 0x0F,
        "The sending platform (plid), 0 to 15"),
    channel = ProtoField.uint8("eli.channel", "Channel", base.DEC, nil, nil,
        "The channel (chid) the datagram is sent on"),
    counter = ProtoField.uint16("eli.counter", "Counter", base.DEC, nil, nil,
        "Advanced once per datagram on the sender's channel, 65535 followed by 0"),
    counter_expected = ProtoField.uint16("eli.counter.expected", "Expected counter", base.DEC,
        nil, nil, "The counter that follows the furthest datagram of this message so far"),
    content = ProtoField.bytes("eli.content", "Content", base.NONE,
        "The datagram's slice of its message, shown as bytes where it is not decoded"),
    message = ProtoField.none("eli.message", "ELI message",
        "An ELI message: the 20-byte ELI header and its payload"),
    mark = ProtoField.uint16("eli.mark", "ECOA mark", base.HEX, nil, nil,
        "The bytes 0x0A 0xEC that open every ELI header, in the order they come"),
    version = ProtoField.uint8("eli.version", "Version", base.DEC, nil, nil,
        "The ELI version; not examined by the lock"),
    domain = ProtoField.uint8("eli.domain", "Domain", base.DEC, domains, nil,
        "1 for service operations, 2 for platform messages"),
    lp = ProtoField.uint32("eli.lp", "Logical platform", base.DEC, nil, nil,
        "The sending protection domain's id"),
    id = ProtoField.uint32("eli.id", "Message ID", base.DEC, message_ids, nil,
        "The platform message a platform-domain message carries"),
    uid = ProtoField.uint32("eli.uid", "Operation UID", base.DEC, nil, nil,
        "The service operation a service-domain message carries"),
    payload_size = ProtoField.uint32("eli.payload_size", "Payload size", base.DEC, nil, nil,
        "The bytes of payload the ELI header announces after itself"),
    carried = ProtoField.uint32("eli.payload_size.carried", "Payload bytes carried", base.DEC,
        nil, nil, "The payload bytes the datagram holds after the ELI header"),
    seq = ProtoField.uint32("eli.seq", "Sequence number", base.DEC, nil, nil,
        "The ELI sequence number; not examined by the lock"),
    status = ProtoField.uint32("eli.status", "Status", base.DEC, statuses, nil,
        "The sender's status in a platform status message: 0 down, 1 up"),
    deployment = ProtoField.uint32("eli.deployment", "Deployment ID", base.HEX, nil, nil,
        "The deployment a platform status message is about"),
    euid = ProtoField.uint32("eli.euid", "EUID", base.HEX, nil, nil,
        "The element of an unknown operation or a versioned data pull; 0xFFFFFFFF for all"),
    payload = ProtoField.bytes("eli.payload", "Payload", base.NONE,
        "The message's payload, as far as the header announces it"),
    needed = ProtoField.uint32("eli.payload.needed", "Payload bytes needed", base.DEC, nil, nil,
        "The payload bytes the platform message needs, more than it has"),
    fragments = ProtoField.none("eli.fragments", "Message fragments",
        "The datagrams a reassembled message was joined from"),
    fragment = ProtoField.framenum("eli.fragment", "Message fragment", base.NONE, nil, nil,
        "A frame whose slice is part of this reassembled message"),
    fragment_count = ProtoField.uint32("eli.fragment.count", "Message fragment count", base.DEC,
        nil, nil, "The number of datagrams the message was joined from"),
    fragment_error = ProtoField.framenum("eli.fragment.error",
        "Message dropped unfinished in frame", base.NONE, nil, nil,
        "The frame that ended this datagram's message before it was whole"),
    reassembled_in = ProtoField.framenum("eli.reassembled_in", "Reassembled in", base.NONE, nil,
        nil, "The frame whose END completed this datagram's message"),
    reassembled_length = ProtoField.uint32("eli.reassembled.length", "Reassembled ELI length",
        base.DEC, nil, nil, "The bytes of the reassembled message, ELI header included"),
    refused = ProtoField.string("eli.refused", "Refused by the lock's reassembly",
        "The line the lock logs when its reassembly refuses this datagram"),
}
eli.fields = f

local E, W, N = expert.severity.ERROR, expert.severity.WARN, expert.severity.NOTE
local MALFORMED, REASSEMBLE = expert.group.MALFORMED, expert.group.REASSEMBLE
local SEQUENCE = expert.group.SEQUENCE

-- What the lock logs when its reassembly refuses a datagram or drops a
-- message, without the final newline, each with its own expert field. A
-- datagram that is malformed in itself is an error; one that does not fit
-- the state of reassembly (out of order, of the wrong size for where it
-- comes) a warning. The expert item's text is the lock's line, so a line in
-- the lock's log and a datagram in the capture are matched by a search for
-- it. `drops`: the line is about an earlier message the lock dropped, the
-- datagram itself is handled. `on`: the field of the ELI header the
-- refusal is about, when it is one.
local function condition(name, text, group, severity, drops, on)
    return { text = text, drops = drops, on = on,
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
        "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)", MALFORMED, E,
        false, "mark"),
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
        "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)", MALFORMED, E,
        false, "mark"),
    begin_end_too_large = condition("begin_end_too_large",
        "reassemble ERROR -  received a BEGIN-END message with payload size > 65503",
        MALFORMED, E, false, "payload_size"),
    begin_end_size_mismatch = condition("begin_end_size_mismatch",
        "reassemble ERROR -  message size received is not the same as ELI Header payload size",
        MALFORMED, E, false, "payload_size"),
    datagram_too_short = condition("datagram_too_short",
        "reassemble ERROR - datagram shorter than the 4-byte fragment header", MALFORMED, E),
    begin_end_too_short = condition("begin_end_too_short",
        "reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header", MALFORMED, E,
        false, "message"),
    begin_too_large = condition("begin_too_large",
        "reassemble ERROR - BEGIN message announces more than 327515 bytes", MALFORMED, E,
        false, "payload_size"),
    begin_too_small = condition("begin_too_small",
        "reassemble ERROR - BEGIN message announces fewer bytes than it carries", MALFORMED, E,
        false, "payload_size"),
    middle_past_size = condition("middle_past_size",
        "reassemble ERROR - MIDDLE message goes past the announced size", REASSEMBLE, W),
}

local e = {
    short_payload = ProtoExpert.new("eli.short_payload", "Payload too short for the message",
                                    MALFORMED, E),
    no_mark = ProtoExpert.new("eli.no_mark", "No ECOA mark in the ELI header", MALFORMED, E),
    size_mismatch = ProtoExpert.new("eli.size_mismatch",
                                    "Payload size differs from the payload the datagram carries",
                                    MALFORMED, E),
    size_range = ProtoExpert.new("eli.size_range",
        "Payload size outside what a message of several datagrams holds (65484 to 327495)",
        MALFORMED, E),
    begin_size = ProtoExpert.new("eli.begin_size", "BEGIN datagram not a full fragment",
                                 MALFORMED, E),
    runt = ProtoExpert.new("eli.runt", "Datagram shorter than the 4-byte fragment header",
                           MALFORMED, E),
    reserved = ProtoExpert.new("eli.reserved_set",
                               "Reserved bits of the fragment header set (the lock ignores them)",
                               expert.group.PROTOCOL, N),
    truncated = ProtoExpert.new("eli.truncated", "Packet size limited during capture",
                                expert.group.UNDECODED, W),
    counter_gap = ProtoExpert.new("eli.counter.gap",
        "Counter skips ahead: datagrams of this message are missing or still to come",
        SEQUENCE, W),
    counter_back = ProtoExpert.new("eli.counter.back",
        "Counter goes back: a datagram out of order or repeated, joined where it came",
        SEQUENCE, W),
    disordered = ProtoExpert.new("eli.reassembled.disordered",
        "Joined in arrival order from datagrams out of counter order: not the message sent",
        SEQUENCE, W),
    not_joined = ProtoExpert.new("eli.not_joined",
        "Not joined: its fragments do not fit together (only datagrams to the lock are judged)",
        REASSEMBLE, N),
}
for _, c in pairs(refusal) do
    e[#e + 1] = c.expert
end
eli.experts = e

eli.prefs["udp.port"] = Pref.range("UDP ports", "60000,60001",
                                   "UDP ports of ELI: the lock's (60000) and its PF manager's",
                                   65535)
eli.prefs.lock_port = Pref.uint("UDP port of the lock", 60000,
    "Datagrams to this port are judged by the lock's reassembly rules; those to the other " ..
    "ELI ports (the PF manager's) are joined where their fragments fit, and not judged")
eli.prefs.reassemble = Pref.bool("Reassemble messages spread over several datagrams", true,
    "Join BEGIN, MIDDLE and END datagrams with the lock's rules, and flag what the lock " ..
    "refuses; off, every datagram is shown by itself")

local lock_port = 60000  -- eli.prefs.lock_port, checked

-- Reassembly state of the first pass over a capture, and what it found for
-- the frames that need it, kept for every later dissection of that frame (a
-- click in the GUI, the second pass of tshark -2).
--   receivers[receiving address:port] =
--       { slots = {[key] = slot}, order = {slot, ...}, held, judged }
-- `order` holds the messages under assembly, oldest BEGIN first, `held` the
-- bytes they announced; a slot marked `unknown` is one a
-- cut frame left in a state the capture cannot tell. `judged`: the receiver
-- is the lock, whose refusals are claimed.
-- A whole BEGIN-END datagram the lock takes (nearly every datagram of a
-- session) keeps no result of its own: a frame seen before with none is one
-- of those, and shares CLEAN.
local receivers = {}
local results = {}    -- [frame number] = result, for the frames that differ from CLEAN
local heuristic = {}  -- [frame number] = true when the heuristic claimed it
local CLEAN = { conditions = {}, whole = true }
local open_slots = 0  -- slots of every receiver
local reassembling = true  -- eli.prefs.reassemble, read once a dissection

function eli.init()
    reassembling = eli.prefs.reassemble
    open_slots = 0
    receivers = {}
    results = {}
    heuristic = {}
    owners = {}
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
        rx = { slots = {}, order = {}, held = 0, judged = pinfo.dst_port == lock_port }
        receivers[name] = rx
    end
    return rx
end

local function set_slot(rx, key, slot)
    if rx.slots[key] then
        open_slots = open_slots - 1
    end
    if slot then
        open_slots = open_slots + 1
    end
    rx.slots[key] = slot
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
    set_slot(rx, slot.key, nil)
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

-- The counter of a MIDDLE or END against the one that follows the furthest
-- datagram of its message so far: the gap or step back is noted in `r`, and
-- the message marked as out of order.
local function follow_counter(r, slot, counter)
    local expected = slot.next_counter
    if counter ~= expected then
        r.counter_expected = expected
        r.counter_back = (counter - expected) % 65536 >= 32768
        slot.disordered = true
    end
    if not r.counter_back then
        slot.next_counter = (counter + 1) % 65536  -- a late datagram moves nothing on
    end
end

-- CLEAN when a BEGIN-END datagram of `size` bytes after its fragment header,
-- on a slot with no message under assembly, is whole and taken (by the
-- lock's rules when `judged`, as any BEGIN-END otherwise); nil when not.
-- Checked without copying the datagram: it is nearly every datagram.
local function clean(tvb, size, judged)
    if not judged then
        return size > 0 and CLEAN or nil
    elseif size >= ELI_HEADER then
        local s = tvb:raw(FRAGMENT_HEADER, ELI_HEADER)
        local payload_size = u32le(s, 13)
        if has_mark(s) and payload_size < SLICE and size - ELI_HEADER == payload_size then
            return CLEAN
        end
    end
    return nil
end

-- One datagram through the lock's reassembly rules, in the lock's order of
-- checks. `tvb` is the whole datagram (the frame was not cut), `size` the
-- bytes after its fragment header. Returns the frame's result: `conditions`
-- (in the order the lock logs them), `note` for the Info column, and on a
-- completed message `message` (its bytes), `fragments` (its frame numbers)
-- and `sizes` (their lengths). On a receiver that is not judged, what the
-- lock would refuse is not claimed: a datagram that fits no message is
-- marked `unjoined` instead.
local function reassemble(rx, key, frame, part, counter, tvb, size)
    local slot = rx.slots[key]
    if part == BEGIN_END and not slot then
        local r = clean(tvb, size, rx.judged)
        if r then
            return r
        end
    end
    local r = { conditions = {} }
    local function say(c)
        if rx.judged then
            r.conditions[#r.conditions + 1] = c
        elseif not c.drops then
            r.unjoined = true
        end
    end
    local function drop_unfinished()
        if slot then
            if slot.unknown then
                set_slot(rx, key, nil)  -- whether the lock held a message here is not known
            else
                drop(rx, slot, frame)
                say(refusal.second_message)
            end
            slot = nil
        end
    end
    if (part == MIDDLE or part == END) and slot and slot.unknown then
        if part == END then
            set_slot(rx, key, nil)  -- after an END the lock's slot is empty, whatever it held
        end
        r.unjudged = true
        r.note = "not judged: an earlier datagram on this slot was cut by the capture"
        return r
    end
    local content = size > 0 and tvb(FRAGMENT_HEADER):raw() or ""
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
                         current = SLICE, expected = expected,
                         next_counter = (counter + 1) % 65536 }
                set_slot(rx, key, slot)
                rx.order[#rx.order + 1] = slot
                rx.held = rx.held + expected
                r.note = string.format("assembling %d of %d bytes", SLICE, expected)
            end
        end
    elseif part == MIDDLE then
        if not slot then
            say(refusal.middle_before_begin)
        else
            follow_counter(r, slot, counter)
            if size ~= SLICE then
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
        end
    elseif part == END then
        if not slot then
            say(refusal.end_before_begin)
        else
            follow_counter(r, slot, counter)
            if slot.current + size ~= slot.expected then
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
                r.disordered = slot.disordered
                r.note = string.format("reassembled %d bytes from %d datagrams", #r.message,
                                       #slot.frames)
                for i = 1, #slot.frames - 1 do
                    local earlier = results[slot.frames[i]]
                    if earlier then
                        earlier.reassembled_in = frame
                    end
                end
            end
        end
    else
        drop_unfinished()
        if not rx.judged then
            -- The PF manager's side takes any BEGIN-END as the message it holds.
            r.whole = size > 0
        elseif size < ELI_HEADER then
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
    if r.unjoined then
        r.note = "not joined"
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
    set_slot(rx, key, { unknown = true, key = key })
end

local function status_name(status)
    return statuses[status] or "not a status"
end

-- The platform message by ID: its fields in `tree`, its description (as the
-- peer tool words it) returned. Its payload is the `have` bytes at `at` in
-- `tvb`, the first of them from byte 21 of `s`.
local function dissect_platform(id, tvb, at, have, s, tree)
    local show = tree ~= NOTREE
    local function short(name, need)
        tree:add_proto_expert_info(e.short_payload)
        tree:add(f.needed, need):set_generated()
        return string.format("%s (payload of %d bytes, %d needed)", name, have, need)
    end
    if id == 1 then
        if have < 8 then
            return short("platform status", 8)
        end
        local status = u32le(s, 21)
        if show then
            tree:add_le(f.status, tvb(at, 4))
            tree:add_le(f.deployment, tvb(at + 4, 4))
        end
        return string.format("platform status: status %d (%s), deploymentID 0x%08X", status,
                             status_name(status), u32le(s, 25))
    elseif id == 2 then
        return "status request"
    elseif id == 3 or id == 4 then
        local name = id == 3 and "unknown operation" or "versioned data pull"
        if have < 4 then
            return short(name, 4)
        end
        local euid = u32le(s, 21)
        if show then
            tree:add_le(f.euid, tvb(at, 4))
        end
        return string.format("%s: euid 0x%08X", name, euid) ..
               (id == 4 and euid == 0xFFFFFFFF and " (all)" or "")
    end
    return string.format("platform message with unhandled ID %d", id)
end

-- An ELI message at `at` in `tvb` (whole, or the first fragment of one):
-- its header and platform message in `tree`, as far as `tvb` holds them.
-- Returns what it is (the Info column's head), the ELI header's summary, and
-- the items an expert may sit on (`message`; with a whole header `mark` and
-- `payload_size`, and the announced size as `announced`).
local function dissect_message(tvb, at, tree)
    local len = tvb:len() - at
    local show = tree ~= NOTREE
    local t = show and tree:add(f.message, tvb(at, len)) or NOTREE
    local items = { message = t }
    if len < ELI_HEADER then
        t:append_text(string.format(", %d bytes: shorter than the ELI header", len))
        return "ELI message shorter than its header", "", items
    end
    -- The header and the payload fields of a platform message, read once.
    local s = tvb:raw(at, math.min(len, ELI_HEADER + 8))
    -- The mark is two bytes, 0x0A then 0xEC, read in the order they come.
    local mark = s:byte(1) * 256 + s:byte(2)
    local version, domain = s:byte(3), s:byte(4)
    local lp, id = u32le(s, 5), u32le(s, 9)
    local payload_size, seq = u32le(s, 13), u32le(s, 17)
    items.announced = payload_size
    if show then
        items.mark = t:add(f.mark, tvb(at, 2))
        t:add(f.version, tvb(at + 2, 1))
        t:add(f.domain, tvb(at + 3, 1))
        t:add_le(f.lp, tvb(at + 4, 4))
        t:add_le(domain == 2 and f.id or f.uid, tvb(at + 8, 4))
        items.payload_size = t:add_le(f.payload_size, tvb(at + 12, 4))
        t:add_le(f.seq, tvb(at + 16, 4))
    else
        items.mark, items.payload_size = NOTREE, NOTREE
    end
    local header = ""
    if mark ~= 0x0AEC then
        items.no_mark = true
        header = string.format("no ECOA mark (0x%04X) ", mark)
    end
    header = header .. string.format("ELI v%d lp %d seq %d payload %d", version, lp, seq,
                                     payload_size)
    local have = len - ELI_HEADER
    if payload_size < have then
        have = payload_size  -- bytes beyond the announced payload are not the message's
    end
    if have > 0 and show then
        t:add(f.payload, tvb(at + ELI_HEADER, have))
    end
    if show then
        t:append_text(string.format(", %d bytes: %s", len,
                                    domain == 2 and (message_ids[id] or "unhandled ID " .. id)
                                        or (domains[domain] or "domain " .. domain)))
    end
    local what
    if domain == 1 then
        what = string.format("service operation UID %d", id)
    elseif domain == 2 then
        what = dissect_platform(id, tvb, at + ELI_HEADER, have, s, t)
    else
        what = string.format("domain %d, ID %d", domain, id)
    end
    return what, header, items
end

-- The list of a reassembled message's datagrams, as Wireshark lists
-- fragments: frame, byte range within the message, length. Returns the
-- list's item.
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
    return ft
end

-- What the sizes of a BEGIN-END or BEGIN datagram of `size` bytes say about
-- its ELI header, where no receiver's rules judge it (reassembly off, the
-- PF manager's side, a cut frame): an expert on the field that is wrong.
local function check_sizes(part, size, items, root)
    if not items.payload_size then
        return
    end
    if part == BEGIN_END then
        if items.announced ~= size - FRAGMENT_HEADER - ELI_HEADER then
            items.payload_size:add_proto_expert_info(e.size_mismatch)
        end
    else
        local total = items.announced + ELI_HEADER
        if total > LARGEST or total < SLICE then
            items.payload_size:add_proto_expert_info(e.size_range)
        end
        if size ~= FRAGMENT_HEADER + SLICE then
            root:add_proto_expert_info(e.begin_size)
        end
    end
end

local function dissect_eli(tvb, pinfo, tree)
    local size = tvb:reported_len()
    local have = tvb:len()
    -- A datagram quoted by an ICMP error is a copy, cut short: it is shown,
    -- but it is not a datagram the receiver got, so it takes no part in
    -- reassembly.
    local quoted = pinfo.in_error_pkt
    local cols = pinfo.cols
    if not quoted then
        cols.protocol = "ELI"
    end
    tree = tree_or_nothing(tree)
    local show = tree ~= NOTREE
    local root = show and tree:add(eli, tvb()) or NOTREE
    local cut = have < size
    if cut then
        root:add_proto_expert_info(e.truncated)
    end
    local whole = not quoted and not cut
    local joining = reassembling and whole
    local byte0, chid, counter
    if have >= FRAGMENT_HEADER then
        local h = tvb:raw(0, FRAGMENT_HEADER)
        byte0, chid = h:byte(1), h:byte(2)
        counter = h:byte(3) + h:byte(4) * 256
    end
    local part = byte0 and math.floor(byte0 / 16) % 4
    local number = pinfo.number
    local to_lock = pinfo.dst_port == lock_port
    local r = joining and results[number]
    if not r then
        if size < FRAGMENT_HEADER then
            r = { conditions = {} }
            if whole and to_lock then
                r.conditions = { refusal.datagram_too_short }
            elseif whole then
                r.runt = true
            end
        elseif joining and pinfo.visited then
            r = CLEAN  -- the first pass kept no result: a whole BEGIN-END the lock took
        elseif joining then
            -- With no message under assembly anywhere, a BEGIN-END needs no
            -- receiver or slot.
            r = part == BEGIN_END and open_slots == 0 and
                clean(tvb, size - FRAGMENT_HEADER, to_lock) or
                reassemble(receiver_of(pinfo), slot_key(pinfo, byte0, chid), number, part,
                           counter, tvb, size - FRAGMENT_HEADER)
        else
            r = { conditions = {} }
            if cut and reassembling and not quoted and byte0 and not pinfo.visited then
                forget(receiver_of(pinfo), slot_key(pinfo, byte0, chid))
            end
        end
        if joining and r ~= CLEAN then
            results[number] = r
        end
    end
    local judged = joining and to_lock

    local fh_line = string.format("%d bytes", size)
    if byte0 and show then
        local fh = root:add(f.fragment_header, tvb(0, FRAGMENT_HEADER))
        local reserved = fh:add(f.reserved, tvb(0, 1))
        if byte0 >= 0x40 then
            reserved:add_proto_expert_info(e.reserved)
        end
        fh:add(f.part, tvb(0, 1))
        fh:add(f.platform, tvb(0, 1))
        fh:add(f.channel, tvb(1, 1))
        local c = fh:add_le(f.counter, tvb(2, 2))
        if r.counter_expected then
            c:add_proto_expert_info(r.counter_back and e.counter_back or e.counter_gap)
            fh:add(f.counter_expected, r.counter_expected):set_generated()
        end
        fh:append_text(string.format(": %s, platform %d, channel %d, counter %d",
                                     part_names[part], byte0 % 16, chid, counter))
    end
    if byte0 and not show then
        -- No tree: the expert items of the fragment header still count.
        if byte0 >= 0x40 then
            root:add_proto_expert_info(e.reserved)
        end
        if r.counter_expected then
            root:add_proto_expert_info(r.counter_back and e.counter_back or e.counter_gap)
        end
    end
    if byte0 then
        fh_line = string.format("%s plid %d chid %d counter %d, %d bytes", part_names[part],
                                byte0 % 16, chid, counter, size)
    elseif r.runt then
        root:add_proto_expert_info(e.runt)
    end
    if cut then
        fh_line = fh_line .. string.format(" (%d captured)", have)
        if byte0 and reassembling and not quoted then
            fh_line = fh_line .. ", not reassembled: cut by the capture"
        end
    end
    if r.counter_expected then
        fh_line = fh_line .. string.format(", counter %d expected", r.counter_expected)
    end
    if r.note then
        fh_line = fh_line .. ", " .. r.note
    end
    if r.unjoined then
        root:add_proto_expert_info(e.not_joined)
    end
    -- Drops are about an earlier message: said on the datagram's root, the
    -- refusal of the datagram itself on the field it is about.
    local head, refused
    for _, c in ipairs(r.conditions) do
        local said = c.text:gsub("^reassemble ERROR %-%s+", "")
        if c.drops then
            root:add_proto_expert_info(c.expert, c.text)
            fh_line = fh_line .. ", " .. said
        else
            refused = c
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

    local message, at, first, ft = nil, FRAGMENT_HEADER, false, nil
    if r.whole then
        message = tvb
    elseif r.message then
        message, at = ByteArray.new(r.message, true):tvb("Reassembled ELI message"), 0
        ft = add_fragments(root, r, message)
        if r.disordered then
            ft:add_proto_expert_info(e.disordered)
        end
    elseif byte0 and (part == BEGIN_END or part == BEGIN) and have > FRAGMENT_HEADER and
           (refused or r.unjoined or (not r.note and #r.conditions == 0)) then
        -- Not joined (reassembly off, the frame cut, or refused): what the
        -- datagram carries of the message's start is shown by itself.
        message = tvb
        first = part == BEGIN
    end
    if not message and have > FRAGMENT_HEADER and show then
        root:add(f.content, tvb(FRAGMENT_HEADER))
    end
    local line, items
    if message then
        local what, header
        what, header, items = dissect_message(message, at, root)
        if items.no_mark and not (refused and refused.on == "mark") then
            items.mark:add_proto_expert_info(e.no_mark)
        end
        if first then
            what = "first fragment of " .. what
        end
        if part == BEGIN_END and items.payload_size and
           items.announced ~= size - FRAGMENT_HEADER - ELI_HEADER then
            items.message:add(f.carried, size - FRAGMENT_HEADER - ELI_HEADER):set_generated()
        end
        if not judged and not r.message then
            check_sizes(part, size, items, root)
        end
        line = (head or what) .. " | " .. fh_line .. (header ~= "" and " | " .. header or "")
    else
        line = (head and head .. " | " or "") .. fh_line
    end
    if refused then
        local on = refused.on and items and items[refused.on] or root
        on:add_proto_expert_info(refused.expert, refused.text)
    end
    if show then
        root:append_text(": " .. line)
    end
    if not quoted then
        cols.info = line
    end
end

eli.dissector = function(tvb, pinfo, tree)
    if not claims("eli", pinfo) then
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
-- 2^50 datagrams, so the heuristic is on; it is turned off the standard way
-- (tshark --disable-heuristic eli_udp, or Enabled Protocols in the GUI).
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
    if pinfo.in_error_pkt then
        return false
    end
    if not pinfo.visited and looks_like_eli(tvb, pinfo) then
        heuristic[pinfo.number] = true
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
    key = ProtoField.string("lockpanel.key", "Key",
        "The key pressed: the first byte of a datagram to the key port"),
    meaning = ProtoField.string("lockpanel.meaning", "Meaning",
        "What the lock does with the key: digit, lock, reset or ignored"),
    unread = ProtoField.bytes("lockpanel.unread", "Bytes the lock does not look at", base.NONE,
        "The bytes of a key datagram after its first"),
    display = ProtoField.string("lockpanel.display", "Display",
        "The four characters the lock shows, control characters as \\xNN"),
}
lockpanel.fields = p

local pe = {
    display_size = ProtoExpert.new("lockpanel.display_size",
                                   "A display text is exactly four bytes",
                                   MALFORMED, W),
    truncated = ProtoExpert.new("lockpanel.truncated", "Packet size limited during capture",
                                expert.group.UNDECODED, W),
}
lockpanel.experts = pe

lockpanel.prefs["udp.key_port"] = Pref.uint("UDP port of the keys", 9000,
                                            "The port the lock listens on for keys (1 to 65535)")
lockpanel.prefs["udp.display_port"] = Pref.uint("UDP port of the display", 9001,
    "The port the lock sends the display text to (1 to 65535)")

local key_port, display_port = 9000, 9001  -- the preferences, checked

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
    if pinfo.dst_port == key_port then
        return true
    elseif pinfo.dst_port == display_port then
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
        -- UDP hands no empty datagram to a dissector: a key datagram here
        -- holds a byte, captured or not.
        if tvb:len() == 0 then
            line = "key: not captured"
        else
            local byte = tvb(0, 1):uint()
            local meaning = key_meaning(byte)
            local shown = printable(string.char(byte))
            local k = t:add(p.key, tvb(0, 1), shown)
            k:append_text(" (" .. meaning .. ")")
            k:add(p.meaning, tvb(0, 1), meaning):set_generated()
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
            t:add_proto_expert_info(pe.display_size)  -- its size is udp.length
        end
        line = string.format("display \"%s\"", text)
    end
    t:append_text(": " .. line)
    pinfo.cols.info = line
end

lockpanel.dissector = function(tvb, pinfo, tree)
    if not claims("lockpanel", pinfo) then
        return 0
    end
    dissect_lockpanel(tvb, pinfo, tree)
    return tvb:reported_len()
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
    kind = ProtoField.uint8("ecoalog.kind", "Kind", base.DEC, kinds, nil,
        "The digit of the line's prefix: 3 module state, 4 container line, 5 module line"),
    instance = ProtoField.string("ecoalog.instance", "Instance",
        "The module instance a state line is about"),
    state = ProtoField.string("ecoalog.state", "State",
        "The module's lifecycle state: IDLE, READY or RUNNING"),
    tag = ProtoField.string("ecoalog.tag", "Tag",
        "The tag of a container line, or the PD of a module line"),
    level_name = ProtoField.string("ecoalog.level_name", "Level name",
        "The level as the line writes it"),
    level = ProtoField.uint8("ecoalog.level", "Level", base.DEC, level_names, nil,
        "The level as its number, 0 TRACE to 8 Level3"),
    timestamp = ProtoField.absolute_time("ecoalog.timestamp", "Timestamp", base.UTC,
        "The line's seconds and nanoseconds as one time"),
    seconds = ProtoField.int64("ecoalog.seconds", "Seconds", base.DEC, nil, nil,
        "The seconds of the line's time, as written"),
    nanoseconds = ProtoField.int64("ecoalog.nanoseconds", "Nanoseconds", base.DEC, nil, nil,
        "The nanoseconds of the line's time, as written"),
    text = ProtoField.string("ecoalog.text", "Text",
        "The message of a container or module line"),
    line = ProtoField.string("ecoalog.line", "Line",
        "A line of no known kind, whole"),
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
    if not claims("ecoalog", pinfo) then
        return 0
    end
    dissect_ecoalog(tvb, pinfo, tree)
    return tvb:reported_len()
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
    owners = {}
    reassembling = eli.prefs.reassemble
    lock_port = checked_port("eli.lock_port", eli.prefs.lock_port, 60000)
    key_port = checked_port("lockpanel.udp.key_port", lockpanel.prefs["udp.key_port"], 9000)
    display_port = checked_port("lockpanel.udp.display_port",
                                lockpanel.prefs["udp.display_port"], 9001)
    register(eli, ports_of(eli.prefs["udp.port"]))
    register(lockpanel, { key_port, display_port })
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
