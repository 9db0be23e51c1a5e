#pragma once

#include "CT.h"
#include "ExclusiveStorage.h"
#include "USBResult.h"

#include <algorithm>
#include <complex>

class OrvelDriverIDocumentView;

// An in-place transform of one camera's scan. Set-up problems are reported
// by applyCameraInfo and updateSettings; a scan that does not fit the set-up
// makes preprocess throw OrvelDriverCalculationException before it changes
// the scan.
class OrvelDriverIPreprocessor
{
public:
    virtual ~OrvelDriverIPreprocessor() = default;

    // The camera with this script number is connected.
    virtual USBResult applyCameraInfo(const OrvelDriverIDocumentView& document, int cameraNumber) = 0;
    // Transforms one scan; the vector keeps its length.
    virtual void preprocess(CT<std::complex<double>>::Vector& data) = 0;
    // Writes what preprocess would make of a copy of source into target and
    // leaves source (which may be shared) unchanged; target's storage is
    // reused when nothing else shares it. The default copies and transforms
    // in place; a transform that reads each element before it writes it can
    // save the copy.
    virtual void preprocessInto(const CT<std::complex<double>>::Vector& source,
                                CT<std::complex<double>>::Vector& target)
    {
        std::copy(source.constBegin(), source.constEnd(), exclusiveStorage(target, source.count()));
        preprocess(target);
    }
    // Takes the document's current settings and the camera data the transform needs.
    virtual USBResult updateSettings(const OrvelDriverIDocumentView& document) = 0;
};
