#pragma once

#include "OrvelDriverCameraDecoderBase.h"

// Decodes plain streams: the scan header, then every sensor pixel as an
// unsigned 16-bit little-endian word. A camera that streams plain data never
// bins in hardware, so all binning is done here. Thread rule as the interface.
class OrvelDriverCameraStraightDecoder : public OrvelDriverCameraDecoderBase
{
public:
    // A stream whose length is not the camera's data size is malformed.
    CT<std::complex<double>>::Vector decodeDataStream(const CT<unsigned char>::Vector& dataStream,
                                                      const OrvelDriverCameraInfo& info,
                                                      OrvelTraits::Binning binning, bool reversed,
                                                      USBResult& result) override;
};
