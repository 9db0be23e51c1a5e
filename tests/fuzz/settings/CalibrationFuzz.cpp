// A calibration download: flash pages as the camera returns them, the data
// block they make up, and the calibration payload the block carries, for a
// camera whose sensor reports the pixel count the input picks.
//
// Input: a mode byte, the pixel count (16 bits), then
// - mode 0: raw pages of 258 bytes (number, data): the start page, then the
//   further pages in the order the block asks for them;
// - mode 1: a payload, written into a block as an upload does, read back
//   page by page and loaded, so that the payload reader sees every input
//   rather than only those with a matching checksum.

#include "FuzzCamera.h"
#include "OrvelDriverCalibration.h"
#include "OrvelDriverDataBlock.h"

#include <QByteArray>

namespace {

const OrvelTraits::Binning s_binnings[] = {OrvelTraits::Binning_none, OrvelTraits::Binning_2,
                                           OrvelTraits::Binning_4};
const OrvelTraits::ProcessSpeed s_speeds[] = {OrvelTraits::ProcessSpeed_slow, OrvelTraits::ProcessSpeed_fast};

// The pages a camera returns, as raw bytes; the page reader takes 258 bytes
// or nothing.
OrvelDriverDataBlock download(FuzzInput& input)
{
    OrvelDriverDataBlock block(OrvelDriverCalibration::StartFlashPage);
    const CT<unsigned char>::Vector start = input.bytes(OrvelDriverFlashPage::RawPageSize);
    if (start.size() != OrvelDriverFlashPage::RawPageSize)
        return block;
    const QVector<OrvelDriverFlashPage> wanted = block.processStartFlashPage(OrvelDriverFlashPage(start));
    if (wanted.isEmpty())
        return block;
    for (int k = 0; k < wanted.size(); ++k)
        FUZZ_CHECK(wanted[k].getPageNumber() == block.getStartFlashPageNumber() + 1 + k);
    // A camera that cannot deliver every page fails the download.
    if (input.remaining() < std::size_t(wanted.size()) * OrvelDriverFlashPage::RawPageSize)
        return OrvelDriverDataBlock(OrvelDriverCalibration::StartFlashPage);
    QVector<OrvelDriverFlashPage> pages;
    for (int k = 0; k < wanted.size(); ++k)
        pages.append(OrvelDriverFlashPage(input.bytes(OrvelDriverFlashPage::RawPageSize)));
    block.processFlashPages(pages);
    return block;
}

// The payload through an upload and back.
OrvelDriverDataBlock roundTrip(const QByteArray& payload)
{
    const OrvelDriverDataBlock written(OrvelDriverCalibration::StartFlashPage, payload);
    FUZZ_CHECK(written.isValid());
    const QVector<OrvelDriverFlashPage> pages = written.getUploadFlashPages();
    FUZZ_CHECK(pages.size() == written.getPageCount());
    OrvelDriverDataBlock read(OrvelDriverCalibration::StartFlashPage);
    const QVector<OrvelDriverFlashPage> wanted =
        read.processStartFlashPage(OrvelDriverFlashPage(pages[0].toRawData()));
    if (!wanted.isEmpty()) {
        QVector<OrvelDriverFlashPage> further;
        for (const OrvelDriverFlashPage& page : wanted)
            further.append(OrvelDriverFlashPage(pages[page.getPageNumber()].toRawData()));
        read.processFlashPages(further);
    }
    FUZZ_CHECK(read.isValid());
    FUZZ_CHECK(read.getData() == payload);
    FUZZ_CHECK(read.getTimestamp() == written.getTimestamp());
    return read;
}

void checkValues(const OrvelDriverCalibration& calibration, const OrvelDriverCameraInfo& info)
{
    for (OrvelTraits::ProcessSpeed speed : s_speeds) {
        for (OrvelTraits::Binning binning : s_binnings) {
            const CT<float>::Vector gradients = calibration.getGradients(binning, speed);
            const CT<float>::Vector offsets = calibration.getOffsets(binning, speed);
            FUZZ_CHECK(gradients.size() == info.getPixelCount(binning));
            FUZZ_CHECK(offsets.size() == info.getPixelCount(binning));
            const int last = gradients.size() - 1;
            FUZZ_CHECK(calibration.getGradient(last, binning, speed) == gradients[last]);
            FUZZ_CHECK(calibration.getOffset(last, binning, speed) == offsets[last]);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const bool payloadMode = input.flag();
    const OrvelDriverCameraInfo info =
        fuzzCameraInfo(OrvelTraits::Device_18_1, USBFirmwareVersion(6, 0), input.word());
    if (!info.checkUsable().isValid())
        return 0;

    OrvelDriverDataBlock block;
    if (payloadMode) {
        const CT<unsigned char>::Vector bytes = input.rest();
        block = roundTrip(QByteArray(reinterpret_cast<const char*>(bytes.constData()), bytes.size()));
    } else {
        block = download(input);
    }
    if (!block.isValid())
        return 0;

    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(info);
    calibration.setDataBlock(block);
    checkValues(calibration, info);

    // What a calibration writes, another one reads back unchanged.
    OrvelDriverCalibration copy;
    copy.setCameraInfo(info);
    copy.setDataBlock(roundTrip(calibration.getDataBlock().getData()));
    for (OrvelTraits::ProcessSpeed speed : s_speeds) {
        FUZZ_CHECK(copy.getGradients(OrvelTraits::Binning_none, speed)
                   == calibration.getGradients(OrvelTraits::Binning_none, speed));
        FUZZ_CHECK(copy.getOffsets(OrvelTraits::Binning_none, speed)
                   == calibration.getOffsets(OrvelTraits::Binning_none, speed));
    }
    return 0;
}
