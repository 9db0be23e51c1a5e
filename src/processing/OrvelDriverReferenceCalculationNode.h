#pragma once

#include "OrvelDriverICalculationNode.h"

// A leaf of an expression: the result that an earlier calculation of the
// document's list produced in the current step.
class OrvelDriverReferenceCalculationNode : public OrvelDriverICalculationNode
{
public:
    explicit OrvelDriverReferenceCalculationNode(int calculationIndex);

    int getCalculationIndex() const;

    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document) override;
    USBResult updateSettings(const OrvelDriverIDocumentView& document) override;
    // Needs the step's referenced results to be complete: the calculation
    // skips a step whose references are missing before it evaluates its tree.
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const override;
    DerivativeInfo getDerivativeInfo() const override;
    QSet<int> getReferencedCalculationIndices() const override;
    // The pixel counts of the referenced calculation's own tree.
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView& document) const override;

private:
    int m_calculationIndex;
};
