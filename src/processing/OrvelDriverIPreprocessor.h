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
//
// Thread rule: one preprocessor object serves one camera-wide list or one
// camera node, and nothing locks it. applyCameraInfo (once per connection,
// first) and updateSettings (before every run and background capture) come
// from the host's thread while no run or capture is going, so no preprocess
// call overlaps them. preprocess of a camera-wide preprocessor runs on that
// camera's consumer thread during a run, or on its protocol's worker during a
// background capture; that of a camera node's local preprocessor runs on the
// packet processor's loop, the host's thread. preprocess reads only what the
// last updateSettings stored and calls nothing back: the document may change
// meanwhile on the host's thread.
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
