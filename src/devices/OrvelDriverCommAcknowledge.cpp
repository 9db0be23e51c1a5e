/*
 * Turns a reply's status byte into a result: 0 is valid, 1, 2 and 32 give fixed error texts, and
 * any other value gives an error that quotes it.
 */
#include "OrvelDriverCommAcknowledge.h"

USBResult OrvelDriverCommAcknowledge::check(unsigned char status)
{
    switch (status) {
    case 0:
        return USBResult();
    case 1:
        return USBResult(QStringLiteral("Instruction was not recognised by target device"), USBResult::Error);
    case 2:
        return USBResult(QStringLiteral("Target device is busy"), USBResult::Error);
    case 32:
        return USBResult(QStringLiteral("Device is busy"), USBResult::Error);
    default:
        break;
    }
    // Built once, under the thread-safe initialisation of local statics.
    static const QString s_corrupted =
        QStringLiteral("Instruction stream was corrupted (unexpected return value [%1])");
    // The cast to int prints the byte as a number, so status 7 reads "[7]".
    return USBResult(s_corrupted.arg(int(status)), USBResult::Error);
}
