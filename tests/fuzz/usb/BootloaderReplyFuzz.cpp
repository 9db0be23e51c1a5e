// What a bootloader hands out: the user-signature page (then the serial
// number it carries) and the reply of the info request.

#include "BootloaderInfo.h"
#include "BootloaderUserSignature.h"
#include "FuzzInput.h"
#include "USBSerialNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const CT<unsigned char>::Vector page = input.rest();

    const BootloaderUserSignature signature = BootloaderUserSignature::fromRawData(page);
    if (signature.valid) {
        const USBSerialNumber serial(signature.serialNumber);
        if (serial.isValid()) {
            // Formatting a parsed number and parsing it again changes nothing.
            const USBSerialNumber again(serial.asInstanceSerialNumber());
            FUZZ_CHECK(again.isValid() && again == serial);
            FUZZ_CHECK(USBSerialNumber(serial.asDeviceSerialNumber()).getDeviceDescriptor()
                       == serial.getDeviceDescriptor());
        }
        // Written back and read again, the page keeps its serial number,
        // version and secondary blocks (the writer keeps one byte of each
        // text field for its terminator, so only shorter texts survive whole).
        const CT<unsigned char>::Vector written = signature.toRawData(page.size());
        FUZZ_CHECK(written.size() >= page.size());
        const BootloaderUserSignature reread = BootloaderUserSignature::fromRawData(written);
        FUZZ_CHECK(reread.headerFound == 1);
        FUZZ_CHECK(reread.firmwareMajor == signature.firmwareMajor);
        FUZZ_CHECK(reread.firmwareMinor == signature.firmwareMinor);
        FUZZ_CHECK(reread.secondaryFirmwareBlocks.size() == signature.secondaryFirmwareBlocks.size());
        if (signature.serialNumber.size() < BootloaderUserSignature::s_serialSize)
            FUZZ_CHECK(reread.valid && reread.serialNumber == signature.serialNumber);
    }

    const CT<unsigned char>::Vector reply = page.mid(0, 8);
    const BootloaderInfo info(reply);
    if (BootloaderInfo::isWellFormed(reply))
        FUZZ_CHECK(info.getPageSize() >= 0 && info.getPageSize() <= 0xFFFF);
    else
        FUZZ_CHECK(info.getPageSize() == 0 && !info.requiresWriteUnlock());
    return 0;
}
