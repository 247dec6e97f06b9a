// Formatted container-level log lines of the PD runtime's units: one line
// through logContainerLevelMessage at LOG_LEVEL_CONTAINER_LEVEL_1, so it is
// sent to monitoring and printed on the console.
#pragma once

// Formats like printf into a line of at most 255 characters (longer lines are
// cut) and logs it with its exact length. The format adds no newline.
void pdTumblerix_Log__Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
