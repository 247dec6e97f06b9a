// Binds the APOS message channels of the protection domain to UDP sockets on
// the local host, and runs the operating-system layer's start-up.
//
//   channel 1   send     txSock -> 127.0.0.1:60001   ELI messages to the PF manager
//   channel 2   receive  rxSock_PF_Manager bound to 127.0.0.1:60000
//   channel 255 send     txSock -> 127.0.0.1:60421   log lines to monitoring
//
// The receive socket listens on the loopback address only: the PF manager is
// on this host, and the port must not be reachable from the network.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "ecoaLog.h"
#include "osl004_apos.h"

// Set once by posix_apos_binding__Initialise, before any other thread exists.
extern int txSock;
extern int rxSock_PF_Manager;
extern sockaddr_in txAddr_PF_Manager;
extern sockaddr_in txAddr_monitoring;
extern uint32_t BASE_PORT;  // 60000

constexpr int APOS_VC_PF_MANAGER_TX = 1;
constexpr int APOS_VC_PF_MANAGER_RX = 2;
constexpr int APOS_VC_MONITORING = ECOA_LOG_MONITORING_VC;
constexpr int APOS_MONITORING_PORT = 60421;
constexpr int APOS_SOCKET_BUFFER_BYTES = 402042;

// The start-up of the layer, first thing in main: the receive socket on
// BASE_PORT (a second copy of the program prints "Bind failed" and exits with
// status 1), the transmit socket, both destinations ("localhost"), then
// setup_signal_handler; before them, the receive's pacing. False when the
// timer signal thread could not be created: the process cannot run as it
// should and the caller ends it.
bool posix_apos_binding__Initialise();

// A UDP socket into *sock bound to 127.0.0.1:portNo; "failed set size for
// socket" when the receive buffer is refused; "Bind failed" and exit(1) when
// the port cannot be bound.
void create_rx_socket(int* sock, int portNo);

// The unbound transmit socket into txSock; "failed set size for txSock " when
// the send buffer is refused.
void create_tx_socket();

// *sockAddr = ip (dotted decimal or a host name) and portNo; "inet_aton
// failed" and address 0.0.0.0 when ip cannot be converted.
void setup_tx_addr(sockaddr_in* sockAddr, const char* ip, int portNo);

// One datagram on channel 1 or 255; any other channel sends nothing and still
// reports Non_Blocking_Message_Sent_OK. A failed send prints "sendto failed"
// and reports Send_Non_Blocking_Comms_Failure.
void Send_Message_Non_Blocking_POSIX(int VC_ID, const void* Msg_Buffer, int Msg_Length,
                                     SMNB_Status_Type* Status);

// Waits without limit for one datagram on channel 2 (Timeout is not used).
// A datagram of 0 bytes: Received_Blocking_Timeout and "failed to receive
// message - errno = 0" at once, the line rate-limited (ecoaLogLimit) as the
// other lines that received input causes (it and its count on the console
// only); a failed receive: the same status
// and line with its errno, always printed, then a pause of one second;
// Msg_Length is not written in either case. Any other channel:
// Invalid_Receive_Blocking_VC at once.
// The one reader of channel 2 is paced (see the .cpp): every 50 us of work
// it yields to its own priority, gives way to waiting lower work of the lock
// (below) and, for the processes outside the lock, takes at most 7/8 of the
// processor.
void Receive_Message_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                           int* Msg_Length, RM_Status_Type* Status);

// Receive_Message_POSIX that also tells who sent the datagram: when Status is
// Blocking_Message_Received_OK and Source is not null, *Source is the
// sender's IPv4 address and port as the socket reports them (network order);
// otherwise *Source is not written. Not an APOS operation: the ELI receive
// thread needs the sender to keep each sender's fragments apart.
void Receive_Message_From_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length_Available,
                                Time_Type Timeout, int* Msg_Length, sockaddr_in* Source,
                                RM_Status_Type* Status);
