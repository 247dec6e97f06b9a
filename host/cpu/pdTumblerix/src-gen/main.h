// The program's main unit: the display socket and the one function that
// shows a text on the control panel.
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
