#pragma once

#include "OrvelDriverICalculationNode.h"
#include "OrvelDriverIPreprocessor.h"

#include <QVector>

// A leaf of an expression: one camera's scan of the current step, passed
// through preprocessors of this node alone and scaled by the product of the
// values of the listed PD channels. The scan in the context is never changed,
// so other nodes that read the same camera see it as the camera delivered it.
//
// Set up and evaluated on the thread that drives the calculations; a node
// with local preprocessors uses their work buffers while it evaluates, so it
// is never evaluated on two threads at once.
class OrvelDriverCameraCalculationNode : public OrvelDriverICalculationNode
{
public:
    explicit OrvelDriverCameraCalculationNode(int cameraNumber);
    // pdKeys: PD entry keys (PD number * 10 + channel - 1) in the script's order.
    OrvelDriverCameraCalculationNode(int cameraNumber, const QVector<int>& pdKeys);

    // Appends a preprocessor that transforms this node's copy of the scan.
    void addLocalPreprocessor(CT<OrvelDriverIPreprocessor>::Ptr preprocessor);

    int getCameraNumber() const;
    // 0 until applyCameraInfo.
    int getPixelCount() const;
    const QVector<int>& getPDKeys() const;

    // Takes the camera's pixel count, then sets up the local preprocessors in
    // order; stops at the first that fails.
    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document) override;
    USBResult updateSettings(const OrvelDriverIDocumentView& document) override;
    // Empty when the step holds no scan of the camera (the PD channels are not
    // looked at then); otherwise Valid with one element per pixel. Throws
    // OrvelDriverCalculationException naming the first listed PD channel that
    // is missing or not synchronised.
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const override;
    // Without local preprocessors and scaling the result shares the scan's
    // data; otherwise the node writes into the result's own storage.
    void evaluateInto(const OrvelDriverCalculationContext& context,
                      OrvelDriverCalculationResult& result) const override;
    DerivativeInfo getDerivativeInfo() const override;
    QSet<int> getReferencedCalculationIndices() const override;
    // The stored pixel count; the document is not asked.
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView& document) const override;

private:
    double normalisationFactor(const OrvelDriverCalculationContext& context) const;

    int m_cameraNumber;
    int m_pixelCount;
    QVector<int> m_pdKeys;
    QVector<CT<OrvelDriverIPreprocessor>::Ptr> m_localPreprocessors;
};
