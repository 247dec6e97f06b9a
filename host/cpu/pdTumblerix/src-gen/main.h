// The program's main unit: the start-up of pdTumblerix, the panel key
// listener, the display socket and the one function that shows a text on the
// control panel.
//
// main runs on the start-up thread: the operating-system layer's channels and
// timers, the panel key listener thread, the PD controller's start-up, then
// "Listening for the control panel..." and sleep for ever.
#pragma once

#include "ECOA.h"
#include "datagramSocket.h"

// The socket that display texts are sent from, bound to a port the system
// chooses. Created by the panel key listener before it passes on any key.
extern DatagramSocket dispSock;

// Shows the first 4 characters of `text` on the panel: one 4-byte datagram
// from dispSock to port 9001 of "localhost" (resolved for every text).
// Returns the bytes sent, or -1 when nothing could be sent (no display
// socket, no packet, "localhost" not resolved, or the send failed).
ECOA__int32 sendToPanel(const char* text);

// Opens the panel's sockets: the key socket on 127.0.0.1:9000 and dispSock.
// Called once, before panelListener starts. When a socket cannot be had
// (port 9000 taken, for instance) it prints one line on standard error and
// ends the process with exit status 1.
void openPanelSockets();

// Body of the panel key listener thread (`p` is not used); never returns.
// Needs the sockets of openPanelSockets. Creates its packet, then hands every
// key datagram's first byte to the lock: L or l locks, R or r resets, 0 to 9
// is a digit, anything else is ignored. When the packet cannot be had it
// prints one line on standard error and ends the process with exit status 1.
void* panelListener(void* p);
