// The panel's session and keys without a terminal: the time is passed in,
// the lock's side played by feeding what it would print and send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "panel_input.h"
#include "panel_link.h"
#include "panel_session.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;
using panel::Action;
using panel::Door;
using panel::Key;
using panel::PanelSession;
using N = panel::Key::Name;

// The session never reads a clock here: each call is given its time, so a wait of seconds is
// tested by adding to a time point. Keys go in through typeKey or press and come out through
// keyDue and keySent, while consoleOutput, textReceived and programEnded stand for what the lock's
// side does.
class SessionTest : public ::testing::Test {
  protected:
    // As `make run` starts it: the monitor, the peer, the lock last.
    PanelSession s{{"monitor", "pf-peer", "pdTumblerix"}, 1};
    // What handleKey changes besides the session: whether the help or the command line is open,
    // and the command typed so far. It lasts from one press to the next within a test.
    panel::PanelControls controls;
    panel::SessionTime t0 = panel::SessionClock::now();
    // Index of the lock in the list given to the session above, counted from 0, so 0 is the
    // monitor. It must follow any change in that list's order.
    static constexpr int kLock = 2;

    // Sends every key as it falls due from `at` on; returns them in order.
    std::string sendAll(panel::SessionTime& at) {
        // Advances `at` by 1 ms a turn and leaves it 1 ms after the last send, so callers can go
        // on from there. The limit of 1000 turns ends the loop if a key never falls due; with 40
        // ms between keys, that second has room for about 25 of them.
        std::string sent;
        for (int turn = 0; turn < 1000 && s.keysQueued() > 0; ++turn) {
            if (auto key = s.keyDue(at)) {
                // Reporting the send belongs to the loop: the 40 ms gap to the next key is counted
                // from the time given here.
                s.keySent(*key, true, at);
                sent += *key;
            }
            at += 1ms;
        }
        return sent;
    }
    // Takes the path of a real key press, where handleKey decides between keypad, help, command
    // line and panel action. Calling s.typeKey instead skips that choice.
    Action press(const Key& key, panel::SessionTime at) {
        return panel::handleKey(s, controls, key, at);
    }
    // Presses the keys all at one instant and drops the returned actions; use press where the
    // action matters.
    void type(const std::string& keys, panel::SessionTime at) {
        for (char c : keys) {
            press(Key::character(c), at);
        }
    }
};

TEST_F(SessionTest, SendsQueuedKeysInOrderAtTheLocksPaceAndNothingWhileUnseen) {
    s.typeKey('1', t0);
    s.typeKey('2', t0);
    s.typeKey('L', t0);
    // Nothing has been sent yet, so all three keys count.
    EXPECT_EQ(s.status(t0).text, "Sending 3 keys, one every 40 ms, as the lock can take them.");
    ASSERT_EQ(s.keyDue(t0), '1');
    s.keySent('1', true, t0);
    EXPECT_FALSE(s.keyDue(t0 + 39ms));  // the gap has not passed
    // 10 ms of the 40 remain, yet 11 is expected: a wait of that length ends after the key is due
    // and not a moment before it.
    EXPECT_EQ(s.msUntilKeyDue(t0 + 30ms), 11);

    s.setVisible(false);  // the screen says it is too small
    // The gap is long over after 1 s, so only the hidden screen holds '2' back. The -1 below means
    // that there is no key to wait for, which a caller must not take for a duration.
    EXPECT_FALSE(s.keyDue(t0 + 1s));
    EXPECT_EQ(s.msUntilKeyDue(t0 + 1s), -1);
    EXPECT_FALSE(s.typeKey('3', t0 + 1s));
    s.setVisible(true);
    panel::SessionTime at = t0 + 1s;
    // '2' and 'L' outlived the hidden time in the queue, whereas '3' was refused while hidden and
    // does not turn up later.
    EXPECT_EQ(sendAll(at), "2L");
    EXPECT_EQ(s.keysSent(), 3);
}

// A paste beyond the queue is refused key by key, and the hint counts them.
TEST_F(SessionTest, KeysBeyondTheQueueAreRefusedAndCounted) {
    // Fills the queue to its last place; none of these keys is sent, so the next one typed finds
    // it full.
    for (size_t i = 0; i < panel::kMaxPendingKeys; ++i) {
        ASSERT_TRUE(s.typeKey('1', t0));
    }
    EXPECT_FALSE(s.typeKey('2', t0));
    EXPECT_FALSE(s.typeKey('3', t0));
    EXPECT_EQ(s.keysQueued(), panel::kMaxPendingKeys);
    EXPECT_EQ(s.status(t0).text,
              "2 keys were not taken: 4096 already wait to be sent to the lock.");
    // One send frees one place: '4' takes it and '5' finds the queue full again.
    ASSERT_EQ(s.keyDue(t0), '1');
    s.keySent('1', true, t0);
    EXPECT_TRUE(s.typeKey('4', t0));  // room again
    EXPECT_FALSE(s.typeKey('5', t0));
    // The count is 1, not 3: the two refusals before '4' was taken are no longer included.
    EXPECT_EQ(s.status(t0).text, "1 key was not taken: 4096 already wait to be sent to the lock.");
}

TEST_F(SessionTest, TheDoorIsWhatTheLocksConsoleLastSaidEvenAcrossTwoReads) {
    EXPECT_EQ(s.door(), Door::Open);  // a lock starts open
    // Neither read holds the whole sentence, so the door can only be told from the joined line.
    s.consoleOutput(kLock, "The door is LOC", t0);
    s.consoleOutput(kLock, "KED...\r\n", t0 + 1ms);
    EXPECT_EQ(s.door(), Door::Locked);
    s.consoleOutput(0, "The door is OPEN...\r\n", t0 + 2ms);  // not the lock's console
    EXPECT_EQ(s.door(), Door::Locked);
    // Two door lines in one read are taken in order, and the later one decides.
    s.consoleOutput(kLock, "The door is OPEN...\r\nThe door is LOCKED...\r\n", t0 + 3ms);
    EXPECT_EQ(s.door(), Door::Locked);
    s.consoleOutput(kLock, "The door is OPEN...\r\n", t0 + 4ms);
    EXPECT_EQ(s.door(), Door::Open);
    s.textReceived("----", t0 + 5ms, "");
    EXPECT_EQ(s.status(t0 + 5ms).text, "Door open: four digits, then L, lock it with that code.");
    EXPECT_EQ(s.doorLine(), "door: OPEN   keys sent: 0");
    s.consoleOutput(kLock, "The door is LOCKED...\r\n", t0 + 6ms);
    // keySent is called without a queued key, as only its counting matters here. The second
    // argument tells whether the send worked: failures are left out of the total and named apart.
    s.keySent('1', true, t0 + 6ms);
    s.keySent('2', false, t0 + 7ms);
    EXPECT_EQ(s.doorLine(), "door: LOCKED   keys sent: 1 (1 could not be sent)");
    // A panel that started no lock has not been told.
    EXPECT_EQ(PanelSession({}, -1).doorLine(), "door: not told yet   keys sent: 0");
}

// L against a locked door earns a hint; the code typed next opens the door,
// and the hint must go with the door state it was about.
TEST_F(SessionTest, AHintAboutTheDoorGoesWhenTheDoorChanges) {
    s.consoleOutput(kLock, "The door is LOCKED...\r\n", t0);
    s.typeKey('L', t0);
    panel::SessionTime at = t0;
    // The L really goes out to the lock; the hint explains why nothing will come of it.
    sendAll(at);
    EXPECT_EQ(s.status(at).text,
              "L does nothing while the door is locked: type the code to open it.");
    s.consoleOutput(kLock, "The door is OPEN...\r\n", at + 100ms);
    EXPECT_EQ(s.door(), Door::Open);
    // Looks only for the old hint's words, so the test does not depend on which hint takes its
    // place.
    EXPECT_EQ(s.status(at + 200ms).text.find("L does nothing"), std::string::npos);
}

TEST_F(SessionTest, LockingThenWaitCountsDownAndSaysTypedKeysAreKept) {
    // Four digits on the display before the L make this an attempt to lock, which locking()
    // reports until the door line comes or tick gives up.
    s.textReceived("1234", t0, "");
    s.typeKey('L', t0);
    panel::SessionTime at = t0;
    sendAll(at);
    EXPECT_TRUE(s.locking());
    // Time alone changes this state, and it does so through tick: without a door line, 4 s after
    // the L the session no longer counts as locking.
    s.tick(at + 4s);  // the door line never came
    EXPECT_FALSE(s.locking());

    panel::SessionTime w = t0 + 10s;
    s.textReceived("WAIT", w, "");
    // The countdown is in whole seconds: 7 at 3.5 s into the wait, 6 at 4.1 s.
    EXPECT_EQ(s.status(w + 3500ms).text,
              "WAIT: third wrong code; the lock takes keys again in 7 s.");
    // A key typed during the wait is still sent to the lock, and the status then adds what becomes
    // of it.
    s.typeKey('5', w + 4s);
    at = w + 4s;
    sendAll(at);
    EXPECT_EQ(s.status(w + 4100ms).text,
              "WAIT: third wrong code; the lock takes keys again in 6 s. Keys typed now are kept "
              "and handled then (8 of each kind at most).");
    // Long after the wait the count stays at 0 and does not go negative, even though no newer text
    // has replaced WAIT.
    EXPECT_EQ(s.waitSecondsLeft(w + 30s), 0);
    s.textReceived("---5", w + support::kWait, "");
    EXPECT_FALSE(s.waiting());
}

TEST_F(SessionTest, RefusedTextsAreNotShownAndToldOnceAWhileWithTheirCount) {
    size_t before = s.console().lines().size();
    // 100 refusals within 99 ms: the first is noted at once and the other 99 are only counted, so
    // a flood of texts cannot fill the console.
    for (int i = 0; i < 100; ++i) {
        s.textRefused("OPEN", "port 40000", t0 + std::chrono::milliseconds(i));
    }
    EXPECT_TRUE(s.display().empty());
    EXPECT_TRUE(s.recent().empty());
    auto lines = s.console().lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().text,
              "A display text came from port 40000, not from the lock started here: OPEN (not "
              "shown)");
    // Six seconds later a note is due again. Its 100 are the 99 silent refusals plus this one, and
    // the control character is shown as '?'.
    s.textRefused("\x01OK", "port 40000", t0 + 6s);
    lines = s.console().lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines.back().text,
              "A display text came from port 40000, not from the lock started here: ?OK (not "
              "shown; 100 refused since the last note)");
}

TEST_F(SessionTest, AnEndedLockTakesNoKeysNorTextsUntilTheSessionStartsAgain) {
    s.typeKey('1', t0);
    s.typeKey('2', t0);
    // The lock's last words come before its end is reported; lockLastLine must still give them
    // afterwards.
    s.consoleOutput(kLock, "The door is LOCKED...\r\nbye\r\n", t0);
    s.programEnded(kLock, "pdTumblerix ended by signal 9", t0);
    EXPECT_TRUE(s.lockEnded());
    EXPECT_EQ(s.door(), Door::Unknown);
    EXPECT_EQ(s.doorLine(), "door: unknown, the lock has ended");
    // The two keys waiting are dropped, so they cannot reach a lock started later.
    EXPECT_EQ(s.keysQueued(), 0u);
    EXPECT_EQ(s.lockLastLine(), "bye");
    EXPECT_EQ(s.status(t0).weight, panel::Status::Weight::Alarm);
    EXPECT_FALSE(s.typeKey('3', t0));
    EXPECT_EQ(s.status(t0).text,
              "The lock has ended: '3' was not sent. s starts the session again, q quits.");
    // A text arriving after the end is ignored, although it came in as the lock's own.
    s.textReceived("---1", t0, "");
    EXPECT_TRUE(s.display().empty());

    // The key only returns the request. The session takes up its starting state when startedAgain
    // is called, with the door open as for a new lock.
    EXPECT_EQ(press(Key::character('s'), t0).kind, Action::Kind::StartAgain);
    s.startedAgain();
    EXPECT_FALSE(s.lockEnded());
    EXPECT_EQ(s.door(), Door::Open);
    EXPECT_TRUE(s.typeKey('3', t0));
}

TEST(KeyNames, AreTheWordsOnTheKeys) {
    struct Row {
        Key key;
        const char* name;
    };
    // Tab (9) and Enter (13) lie among the control characters but go by their own names; 12
    // becomes Ctrl-L because L is the twelfth letter. A byte beyond ASCII gets "that key", which
    // keeps it out of the hint.
    for (const Row& r : std::vector<Row>{
             {Key::named(N::Up), "Up"},
             {Key::named(N::PageDown), "PgDn"},
             {Key::function(10), "F10"},
             {Key::character(12), "Ctrl-L"},
             {Key::character(1), "Ctrl-A"},
             {Key::character('\t'), "Tab"},
             {Key::character(' '), "Space"},
             {Key::character('\r'), "Enter"},
             {Key::character('x'), "'x'"},
             {Key::character(0xe9), "that key"},
             {Key::named(N::Other), "that key"},
         }) {
        EXPECT_EQ(panel::keyName(r.key), r.name);
    }
}

TEST_F(SessionTest, TheKeyThatClosesTheHelpDoesWhatItDoes) {
    press(Key::character('?'), t0);
    ASSERT_TRUE(controls.helpOpen);
    // ':' closes the help and opens the command line: the letters after it
    // are a command, never keypad keys (an 'l' would lock the door).
    press(Key::character(':'), t0);
    EXPECT_FALSE(controls.helpOpen);
    EXPECT_TRUE(controls.commandOpen);
    type("lr", t0);
    EXPECT_EQ(controls.command.text(), "lr");
    EXPECT_EQ(s.keysQueued(), 0u);
    // Leaves the command line, which would otherwise take the keys of the rows below.
    press(Key::named(N::Escape), t0);

    struct Row {
        Key key;
        bool queued;  // the key went to the keypad
        Action::Kind action;
    };
    for (const Row& r : std::vector<Row>{
             {Key::character('1'), true, Action::Kind::None},
             {Key::character('q'), false, Action::Kind::Quit},
             {Key::function(10), false, Action::Kind::Quit},
             {Key::named(N::Escape), false, Action::Kind::None},  // only closes it
             {Key::character('?'), false, Action::Kind::None},    // only closes it
             {Key::named(N::Down), false, Action::Kind::None},
         }) {
        SCOPED_TRACE(panel::keyName(r.key));
        // The '1' of the first row stays queued, so each row compares with the count just before
        // it.
        size_t queued = s.keysQueued();
        press(Key::character('?'), t0);
        EXPECT_EQ(press(r.key, t0).kind, r.action);
        EXPECT_FALSE(controls.helpOpen);
        EXPECT_EQ(s.keysQueued(), queued + (r.queued ? 1 : 0));
    }
}

TEST_F(SessionTest, WhileTheScreenCannotShowTheSessionOnlyQuitAndRedrawAct) {
    s.setVisible(false);
    // With the screen visible, these would queue keys, open the help and open the command line.
    type("1234L?:", t0);
    EXPECT_EQ(s.keysQueued(), 0u);
    EXPECT_FALSE(controls.helpOpen);
    EXPECT_FALSE(controls.commandOpen);
    EXPECT_EQ(press(Key::character(12), t0).kind, Action::Kind::Redraw);
    EXPECT_EQ(press(Key::character('q'), t0).kind, Action::Kind::Quit);
}

TEST_F(SessionTest, AKeyOffTheKeypadIsNamedInTheHint) {
    press(Key::named(N::Left), t0);
    EXPECT_EQ(s.status(t0).text, "Left is not on the keypad: 0-9 digit, L lock, R reset; ? help.");
    press(Key::function(5), t0);
    EXPECT_EQ(s.status(t0).text, "F5 is not on the keypad: 0-9 digit, L lock, R reset; ? help.");
}

// The help never needs more than its box: in full where it fits, in short
// with every key kept at the smallest screen (a box of 36x9 at 40x12).
TEST(Help, FitsItsBoxAtEverySizeTheScreenShowsIt) {
    struct Case {
        int width, rows;
        bool full;
    } cases[] = {{60, 29, true},  {60, 21, true}, {56, 17, true},
                 {36, 17, false}, {60, 9, false}, {36, 9, false}};
    for (bool peer : {true, false}) {
        for (const Case& c : cases) {
            std::vector<std::string> lines = panel::helpLines(peer, c.width, c.rows);
            std::string where = std::to_string(c.width) + "x" + std::to_string(c.rows);
            EXPECT_LE(lines.size(), static_cast<size_t>(c.rows)) << where;
            for (const std::string& l : lines) {
                // size() counts bytes, so this equals columns only while the help is plain ASCII.
                EXPECT_LE(l.size(), static_cast<size_t>(c.width)) << where << ": " << l;
            }
            ASSERT_FALSE(lines.empty()) << where;
            // The first line tells the two forms apart. Either limit forces the short one: 36x17
            // is too narrow, 60x9 too low.
            EXPECT_EQ(lines.front() == "Keys", c.full) << where;
            bool tellsPeer = false;
            for (const std::string& l : lines) {
                tellsPeer = tellsPeer || l.find("peer") != std::string::npos;
            }
            EXPECT_EQ(tellsPeer, peer) << where;
            EXPECT_NE(lines.back().find(":9001"), std::string::npos) << where;
        }
    }
}

TEST(CommandLine, EditsAtTheCursorAndRecallsEarlierLines) {
    panel::CommandLine line;
    line.open();
    for (char c : std::string("rquest")) {
        line.edit(Key::character(c));
    }
    for (int i = 0; i < 5; ++i) {
        // Five steps left from the end of "rquest" (6) put the cursor at 1, between 'r' and 'q';
        // the inserted 'e' moves it to 2.
        line.edit(Key::named(N::Left));
    }
    line.edit(Key::character('e'));
    EXPECT_EQ(line.text(), "request");
    EXPECT_EQ(line.cursor(), 2u);
    line.edit(Key::named(N::End));
    line.edit(Key::named(N::Right));  // stays at the end
    // Backspace takes the 't' and Delete at the start takes the 'r': "request" becomes "eques".
    line.edit(Key::character(127));   // Backspace
    line.edit(Key::named(N::Home));
    line.edit(Key::named(N::Delete));
    EXPECT_EQ(line.text(), "eques");
    line.edit(Key::named(N::Right));
    line.edit(Key::character(21));  // Ctrl-U: the part before the cursor
    EXPECT_EQ(line.text(), "ques");
    EXPECT_EQ(line.cursor(), 0u);

    EXPECT_EQ(line.edit(Key::character('\r')), panel::CommandLine::Outcome::Submitted);
    EXPECT_EQ(line.submitted(), "ques");
    line.open();
    line.edit(Key::character('h'));
    line.edit(Key::named(N::Enter));
    line.open();
    // Up goes from the newest line to older ones, with the cursor at the line's end. Two steps
    // Down pass "h" and arrive at an empty line.
    line.edit(Key::named(N::Up));
    EXPECT_EQ(line.text(), "h");
    line.edit(Key::named(N::Up));
    EXPECT_EQ(line.text(), "ques");
    EXPECT_EQ(line.cursor(), 4u);
    line.edit(Key::named(N::Down));
    line.edit(Key::named(N::Down));
    EXPECT_EQ(line.text(), "");
    EXPECT_EQ(line.edit(Key::named(N::Escape)), panel::CommandLine::Outcome::Cancelled);
}

// Display texts from anybody but the lock's process are told apart by the
// address and port they come from.
TEST(LockSenders, CountOnlyTheLoopbackPortsOfTheFollowedProcess) {
    // Network byte order, the form inet_pton writes in the helper below; ports stay in host order.
    const uint32_t lockAddress = htonl(INADDR_LOOPBACK);
    auto at = [](const char* dotted, uint16_t port) {
        panel::TextSender s;
        inet_pton(AF_INET, dotted, &s.address);
        s.port = port;
        return s;
    };
    panel::LockSenders anyone;  // no lock followed: any port of 127.0.0.1
    EXPECT_TRUE(anyone.fromLock({lockAddress, 12345}));
    EXPECT_FALSE(anyone.fromLock(at("127.0.0.2", 9000)));

    // The inner scope ends the endpoint and leaves a port number that this process once had but no
    // longer holds.
    uint16_t gone = 0;
    {
        support::UdpEndpoint closed;
        gone = closed.port();
    }
    support::UdpEndpoint before;
    panel::LockSenders self;
    // The test follows its own process, so its own sockets play the lock's.
    self.follow(getpid());
    support::UdpEndpoint after;  // opened since: looked up again
    EXPECT_TRUE(self.fromLock({lockAddress, before.port()}));
    EXPECT_TRUE(self.fromLock({lockAddress, after.port()}));
    EXPECT_FALSE(self.fromLock({lockAddress, gone}));
    EXPECT_FALSE(self.fromLock({lockAddress, gone}));  // remembered
    // The lock's own ports from another address of loopback are anybody's.
    for (const panel::TextSender& other :
         {at("127.0.0.2", before.port()), at("127.0.0.3", after.port()),
          at("10.0.0.1", before.port())}) {
        EXPECT_FALSE(self.fromLock(other)) << panel::senderText(other);
    }
    EXPECT_EQ(panel::senderText(at("127.0.0.2", 9000)), "127.0.0.2:9000");
    EXPECT_EQ(panel::senderText({lockAddress, 9000}), "port 9000");
}

}  // namespace
