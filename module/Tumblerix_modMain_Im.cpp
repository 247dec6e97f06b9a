// The lock module: door state, code entry, attempts and the display texts
// that answer every key.
#include "Tumblerix_modMain_Im.h"

#include <stdio.h>
#include <unistd.h>

#include "ecoaConsole.h"
#include "main.h"

// A const at namespace scope is normally local to its unit; the extern declaration in the header
// gives this one external linkage.
const struct timespec WHIR = {0, 250000000};

namespace {

constexpr char kBell = 7;
constexpr ECOA__int32 kCodeDigits = 4;
constexpr ECOA__int32 kTriesBeforeWait = 3;
constexpr unsigned kWaitSeconds = 10;

void whir() {
    nanosleep(&WHIR, nullptr);
}

void printDoorLine(const Tumblerix_modMain_Im_user_context& lock) {
    ecoaConsole__Print("The door is %s...\n", lock.doorState == 1 ? "LOCKED" : "OPEN");
}

}  // namespace

void Tumblerix_modMain_Im__INITIALIZE__received(Tumblerix_modMain_Im__context* context) {
    Tumblerix_modMain_Im_user_context& lock = context->user;
    lock.doorState = 0;
    lock.COMBI = 0;
    lock.code = 0;
    lock.digitCount = 0;
}

void Tumblerix_modMain_Im__START__received(Tumblerix_modMain_Im__context*) {}

void Tumblerix_modMain_Im__STOP__received(Tumblerix_modMain_Im__context*) {}

void Tumblerix_modMain_Im__SHUTDOWN__received(Tumblerix_modMain_Im__context*) {}

void Tumblerix_modMain_Im__digit__received(Tumblerix_modMain_Im__context* context, ECOA__char8 ch) {
    Tumblerix_modMain_Im_user_context& lock = context->user;
    if (lock.doorState == 0) {
        if (lock.digitCount < kCodeDigits) {
            addDigit(context, ch);
        } else {
            // The fifth digit itself is dropped: after 1 2 3 4 5 the entry is empty and does not
            // begin with 5.
            Tumblerix_modMain_Im__reset__received(context);
        }
        return;
    }

    if (lock.digitCount < kCodeDigits) {
        addDigit(context, ch);
    }
    // Tested again because addDigit may just have completed the entry; with fewer than four digits
    // the attempt goes on with the next key.
    if (lock.digitCount < kCodeDigits) {
        return;
    }
    // Comparing values is enough, since both codes have four digits: 0 0 4 2 gives 42 and matches
    // only a door locked with 0042.
    if (lock.digitCount == kCodeDigits && lock.code == lock.COMBI) {
        // Set before printDoorLine, which reads the state to choose its word.
        lock.doorState = 0;
        printDoorLine(lock);
        whir();
        Tumblerix_modMain_Im__reset__received(context);
        // The reset keeps the count of wrong codes, so a success has to clear it here.
        lock.tryCount = 0;
        return;
    }

    lock.tryCount += 1;
    // The first two wrong codes only clear the entry. The third blocks this thread, so no key is
    // handled during the wait, and then the count restarts at 0 for three new tries. "WAIT" stays
    // on the display until the reset below replaces it.
    if (lock.tryCount == kTriesBeforeWait) {
        sendToPanel("WAIT");
        sleep(kWaitSeconds);
        lock.tryCount = 0;
    }
    Tumblerix_modMain_Im__reset__received(context);
}

void Tumblerix_modMain_Im__lock__received(Tumblerix_modMain_Im__context* context) {
    Tumblerix_modMain_Im_user_context& lock = context->user;
    if (lock.doorState != 0) {
        return;
    }
    if (isValid(lock.code, lock.digitCount) == 1) {
        lock.COMBI = lock.code;
        lock.doorState = 1;
        // Three rounds of two 250 ms pauses take 1.5 s; the pause after the door line brings the
        // sequence to 1.75 s.
        for (int i = 0; i < 3; ++i) {
            sendToPanel("----");
            whir();
            sendToPanel(toText(lock.code, kCodeDigits));
            whir();
        }
        printDoorLine(lock);
        whir();
    }
    Tumblerix_modMain_Im__reset__received(context);
}

void Tumblerix_modMain_Im__reset__received(Tumblerix_modMain_Im__context* context) {
    Tumblerix_modMain_Im_user_context& lock = context->user;
    ecoaConsole__Write(&kBell, 1);  // at once: the console writer is woken for it
    lock.code = 0;
    lock.digitCount = 0;
    sendToPanel("----");
}

ECOA__int32 isValid(ECOA__int32 code, ECOA__int32 digitCount) {
    // The count alone does not bound the value, as addDigit takes any character: 9 9 9 followed by
    // '?' (63 - 48 = 15) gives 10005 from four keys and is refused.
    return code >= 0 && code <= 9999 && digitCount == kCodeDigits ? 1 : 0;
}

char* toText(ECOA__int32 code, ECOA__int32 digits) {
    // Bounded: a character outside 0-9 makes a code that does not fit four
    // places, and the text must still stay inside its buffer.
    static char text[6];
    switch (digits) {
        case 1:
            snprintf(text, sizeof text, "---%1d", code);
            break;
        case 2:
            snprintf(text, sizeof text, "--%02d", code);
            break;
        case 3:
            snprintf(text, sizeof text, "-%03d", code);
            break;
        case 4:
            snprintf(text, sizeof text, "%04d", code);
            break;
        default:
            break;
    }
    return text;
}

void addDigit(Tumblerix_modMain_Im__context* context, ECOA__char8 ch) {
    Tumblerix_modMain_Im_user_context& lock = context->user;
    // Shifts the entry one decimal place: with 12 entered, '7' (55 - 48) makes 127. The cast keeps
    // characters above 127 from counting as negative where char is signed.
    lock.code = lock.code * 10 + (static_cast<unsigned char>(ch) - '0');
    lock.digitCount += 1;
    sendToPanel(toText(lock.code, lock.digitCount));
}
