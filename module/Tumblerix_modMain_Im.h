// The lock module: the combination lock behind the component's operations.
// The module instance controller calls these entry points on the module's own
// thread, one at a time; all state lives in the module context it passes in,
// and the lock answers the control panel through sendToPanel.
#pragma once

#include <time.h>

#include "ECOA.h"

// The container's link to the module's platform data; never set or read here.
struct Tumblerix_modMain_Im__platform_hook;

// The lock's own state.
struct Tumblerix_modMain_Im_user_context {
    Tumblerix__State doorState;  // 0 open, 1 locked
    ECOA__int32 COMBI;           // the code that locked the door; kept after it opens
    ECOA__int32 code;            // decimal value of the digits entered so far
    ECOA__int32 digitCount;      // digits entered, 0 to 4
    ECOA__int32 tryCount;        // wrong codes in a row while locked
};

// The module context: owned by the controller, zero at program start.
struct Tumblerix_modMain_Im__context {
    Tumblerix_modMain_Im__platform_hook* platform_hook;
    Tumblerix_modMain_Im_user_context user;
};

// The length of every short pause: 250 ms.
extern const struct timespec WHIR;

// Lifecycle entry points. INITIALIZE opens the door with no code and an empty
// entry, silently, and keeps the count of wrong attempts; the other three
// change nothing.
void Tumblerix_modMain_Im__INITIALIZE__received(Tumblerix_modMain_Im__context* context);
void Tumblerix_modMain_Im__START__received(Tumblerix_modMain_Im__context* context);
void Tumblerix_modMain_Im__STOP__received(Tumblerix_modMain_Im__context* context);
void Tumblerix_modMain_Im__SHUTDOWN__received(Tumblerix_modMain_Im__context* context);

// A digit key (`ch` is its character). With the door open it adds to the
// entry, and a fifth digit clears it. With the door locked the fourth digit
// ends an attempt: the right code opens the door; a wrong one clears the entry,
// and the third wrong one in a row shows "WAIT" and holds the thread 10 s.
void Tumblerix_modMain_Im__digit__received(Tumblerix_modMain_Im__context* context, ECOA__char8 ch);

// The lock key. Ignored while locked. With four digits entered the door locks
// on them (a 1.75 s display sequence); the entry is cleared either way.
void Tumblerix_modMain_Im__lock__received(Tumblerix_modMain_Im__context* context);

// The reset key: rings the bell, clears the entry and shows "----". The door
// state, the code and the count of wrong attempts are kept.
void Tumblerix_modMain_Im__reset__received(Tumblerix_modMain_Im__context* context);

// 1 when `code` is 0 to 9999 and exactly four digits were entered, else 0.
ECOA__int32 isValid(ECOA__int32 code, ECOA__int32 digitCount);

// The display text of an entry of `digits` digits: "---7", "--07", "-007",
// "0007". For any other count the previous text is returned unchanged. The
// text lives in one buffer that the next call overwrites.
char* toText(ECOA__int32 code, ECOA__int32 digits);

// Adds the digit `ch` to the entry and shows the entry.
void addDigit(Tumblerix_modMain_Im__context* context, ECOA__char8 ch);
