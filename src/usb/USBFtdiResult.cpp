/*
 * Maps a D2XX status number to a text through a table indexed by status, and to a valid or error
 * result by whether the status is 0.
 */
#include "USBFtdiResult.h"

namespace {
// Indexed by status; statuses past the end are unknown.
const char* const s_statusTexts[] = {
    "Valid",                  // 0
    "Invalid handle",         // 1
    "Device not found",       // 2
    "Device not opened",      // 3
    "Communication error",    // 4
    "Insufficient resources", // 5
    "Invalid parameter",      // 6
    "Invalid BAUD rate",      // 7
    "Unable to erase",        // 8
    "Unable to write",        // 9
    "Unable to write",        // 10
    "Unable to read EEPROM",  // 11
    "Unable to write EEPROM", // 12
    "Unable to erase EEPROM", // 13
    "EEPROM not present",     // 14
    "EEPROM not programmed",  // 15
    "Invalid arguments",      // 16
    "Unsupported devices",    // 17
};
constexpr unsigned int s_statusTextCount = sizeof(s_statusTexts) / sizeof(s_statusTexts[0]);
} // namespace

USBFtdiResult::USBFtdiResult() = default;

// Status 0 gives a valid result; any other status gives an error carrying its table text.
USBFtdiResult::USBFtdiResult(const unsigned int& status)
    : USBResult(statusText(status), status == 0 ? USBResult::Valid : USBResult::Error)
{
}

QString USBFtdiResult::statusText(unsigned int status)
{
    // The status is unsigned, so this single bound check also covers values that were negative;
    // any status past the table's last entry reads "Unknown error".
    if (status < s_statusTextCount)
        return QString::fromLatin1(s_statusTexts[status]);
    return QStringLiteral("Unknown error");
}
