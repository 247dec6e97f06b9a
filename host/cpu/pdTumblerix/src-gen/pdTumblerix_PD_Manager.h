// The PD manager: the availability of the protection domains this PD knows
// (PD 0, the peer behind the PF-manager channels, and PD 1, this PD), the
// announcement of this PD's status to its peer, the answers to status
// requests, and the platform messages that go with them. It is the only
// producer of platform messages.
//
// The availability list takes no lock: each status is one 32-bit word read
// and written whole (relaxed atomics). Entry 1 is written by the start-up
// thread, entry 0 by the ELI receive thread; any thread may read them.
#pragma once

#include <atomic>

#include "ECOA.h"
#include "pdTumblerix_ELI_Message.h"

struct PD_Availability_Type {
    ECOA__uint32 pdID;
    std::atomic<ELI_Message__PlatformStatus> pdStatus;  // 0 down, 1 up; other values not up
    ECOA__hr_time timestamp;  // relative local time of the last status update; 0 until then
};
static_assert(std::atomic<ELI_Message__PlatformStatus>::is_always_lock_free,
              "a status is one word, read and written without a lock");

constexpr int PD_AVAILABILITY_LIST_SIZE = 2;
typedef PD_Availability_Type PD_Availability_List_Type[PD_AVAILABILITY_LIST_SIZE];

// Entry 0 for PD 0, entry 1 for PD 1.
extern PD_Availability_List_Type pdTumblerix_pdAvailabilityList;

constexpr ECOA__uint32 PD_PEER = 0;  // the PD the own status is announced to
constexpr ECOA__uint32 PD_OWN = 1;   // this PD

// PD 0 and PD 1 down; timestamps are left alone. Once, at start-up, before
// any other operation of the unit.
void pdTumblerix_PD_Manager__Initialise();

// The status of `pdID` into *status; 0 (down) for a PD without an entry.
void pdTumblerix_PD_Manager__Get_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus* status);

// Stores `status` and the current relative local time in the entry of
// `pdID`. For PD 1 any change of value announces the new status to PD 0. For
// a peer going from 0 to 1: its entry's status message goes to it, "PD %d is
// now up" is logged and, unless it is PD 0, a versioned data pull follows.
// Every other transition only updates the entry; an unknown PD id does nothing.
void pdTumblerix_PD_Manager__Set_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus status);

// A platform status message carrying this PD's own status, sent to `pdID`.
void pdTumblerix_PD_Manager__Send_PD_Status(ECOA__uint32 pdID);

// A versioned data pull message asking `pdID` for all its versioned data.
void pdTumblerix_PD_Manager__Send_Versioned_Data_Request(ECOA__uint32 pdID);

// Answers to versioned data pulls: this deployment has no versioned data, so
// both return at once and send nothing.
void pdTumblerix_PD_Manager__Send_Versioned_Data(ECOA__uint32 pdID);
void pdTumblerix_PD_Manager__Send_Single_Versioned_Data(ECOA__uint32 euid);

// Declares down, with "PD Timeout for PD %d", every peer that is up and
// whose last update is more than 5 whole seconds before the current relative
// local time (seconds fields only). PD 1 is never timed out. No caller in
// this deployment.
void pdTumblerix_PD_Manager__Check_PDs();

// Check_PDs against the time `now` instead of the clock.
void pdTumblerix_PD_Manager__Check_PDs_At(const ECOA__hr_time* now);
