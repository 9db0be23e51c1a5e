/*
 * Represents one camera's scan as a leaf of a calculation expression. applyCameraInfo stores the
 * camera's pixel count and forwards set-up to the local preprocessors, and updateSettings forwards
 * the run settings to them; both stop at the first failure. evaluateInto looks up the camera's
 * packet in the context and runs the scan through the preprocessors into the result's own buffer.
 * It then multiplies by the PD normalisation factor, which is 1 when no PD keys are listed.
 * evaluate wraps evaluateInto with a fresh result.
 */
#include "OrvelDriverCameraCalculationNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverIDocumentView.h"
#include "OrvelDriverUnaryCalculationNode.h"

#include <utility>

OrvelDriverCameraCalculationNode::OrvelDriverCameraCalculationNode(int cameraNumber)
    : OrvelDriverCameraCalculationNode(cameraNumber, QVector<int>())
{}

// m_pixelCount starts at 0, so getPixelCounts returns {0} until applyCameraInfo has run.
OrvelDriverCameraCalculationNode::OrvelDriverCameraCalculationNode(int cameraNumber,
                                                                   const QVector<int>& pdKeys)
    : m_cameraNumber(cameraNumber)
    , m_pixelCount(0)
    , m_pdKeys(pdKeys)
{}

void OrvelDriverCameraCalculationNode::addLocalPreprocessor(CT<OrvelDriverIPreprocessor>::Ptr preprocessor)
{
    // A null pointer would be dereferenced by every later loop over the list, so it is rejected as
    // it is added.
    ORVEL_ASSERT(preprocessor);
    m_localPreprocessors.append(std::move(preprocessor));
}

int OrvelDriverCameraCalculationNode::getCameraNumber() const
{
    return m_cameraNumber;
}

int OrvelDriverCameraCalculationNode::getPixelCount() const
{
    return m_pixelCount;
}

const QVector<int>& OrvelDriverCameraCalculationNode::getPDKeys() const
{
    return m_pdKeys;
}

USBResult OrvelDriverCameraCalculationNode::applyCameraInfo(const OrvelDriverIDocumentView& document)
{
    m_pixelCount = document.getCameraPixelCount(m_cameraNumber);
    // The preprocessors after a failing one are not called and keep whatever set-up they had
    // before.
    for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor : m_localPreprocessors) {
        const USBResult result = preprocessor->applyCameraInfo(document, m_cameraNumber);
        if (!result.isValid())
            return result;
    }
    return USBResult();
}

USBResult OrvelDriverCameraCalculationNode::updateSettings(const OrvelDriverIDocumentView& document)
{
    for (const CT<OrvelDriverIPreprocessor>::Ptr& preprocessor : m_localPreprocessors) {
        const USBResult result = preprocessor->updateSettings(document);
        if (!result.isValid())
            return result;
    }
    return USBResult();
}

double
OrvelDriverCameraCalculationNode::normalisationFactor(const OrvelDriverCalculationContext& context) const
{
    // With no PD keys the factor is exactly 1.0, the value both evaluation paths compare against
    // to skip scaling.
    return m_pdKeys.isEmpty()
               ? 1.0
               : OrvelDriverNormalisationCalculationNode::normalisationFactor(m_pdKeys, context);
}

OrvelDriverCalculationResult
OrvelDriverCameraCalculationNode::evaluate(const OrvelDriverCalculationContext& context) const
{
    OrvelDriverCalculationResult result;
    evaluateInto(context, result);
    return result;
}

void OrvelDriverCameraCalculationNode::evaluateInto(const OrvelDriverCalculationContext& context,
                                                    OrvelDriverCalculationResult& result) const
{
    const auto packet = context.packets.constFind(m_cameraNumber);
    if (packet == context.packets.constEnd()) {
        result = OrvelDriverCalculationResult();
        return;
    }
    const CT<std::complex<double>>::Vector& scan = packet->getData();

    if (m_localPreprocessors.isEmpty()) {
        // Nothing runs between taking the scan and scaling it, so the factor
        // may be checked first: the scan stays shared when it is exactly 1.
        const double factor = normalisationFactor(context);
        // The comparison is exact: the 1.0 returned for an empty key list always matches, and a PD
        // product that equals 1.0 takes the same path.
        if (factor == 1.0)
            result = OrvelDriverCalculationResult(scan);
        else
            result.assignScaled(scan, factor);
        return;
    }

    // The first preprocessor reads the shared scan and writes the result's
    // own storage; the others work on that in place.
    CT<std::complex<double>>::Vector data = result.takeData();
    // Going through preprocessInto from the shared scan means the context's packet is never
    // written. A preprocessor that reads each element before writing it can therefore skip the
    // intermediate copy.
    m_localPreprocessors.first()->preprocessInto(scan, data);
    // Starts at 1 because the first preprocessor has already produced data; with a single
    // preprocessor the loop does not run.
    for (int i = 1; i < m_localPreprocessors.count(); ++i)
        m_localPreprocessors[i]->preprocess(data);
    result = OrvelDriverCalculationResult(std::move(data));

    // The factor is computed only after the preprocessors have run, so a missing PD channel throws
    // after that work is done. The scaling applies to the transformed data: a factor of 0.5 halves
    // every output element.
    const double factor = normalisationFactor(context);
    if (factor != 1.0)
        result *= factor;
}

OrvelDriverICalculationNode::DerivativeInfo OrvelDriverCameraCalculationNode::getDerivativeInfo() const
{
    return UsesCameraData;
}

QSet<int> OrvelDriverCameraCalculationNode::getReferencedCalculationIndices() const
{
    return QSet<int>();
}

QSet<int> OrvelDriverCameraCalculationNode::getPixelCounts(const OrvelDriverIDocumentView&) const
{
    return QSet<int>{m_pixelCount};
}
