/*
 * A leaf of an expression tree that holds only a calculation index and yields the result that
 * calculation delivered in the current step. evaluate reads that result from the context's
 * referenced result set, which must already be complete. getReferencedCalculationIndices reports
 * the same index, and getPixelCounts asks the referenced calculation in the document for its own
 * counts.
 */
#include "OrvelDriverReferenceCalculationNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverCalculation.h"
#include "OrvelDriverIDocumentView.h"

OrvelDriverReferenceCalculationNode::OrvelDriverReferenceCalculationNode(int calculationIndex)
    : m_calculationIndex(calculationIndex)
{}

int OrvelDriverReferenceCalculationNode::getCalculationIndex() const
{
    return m_calculationIndex;
}

// The node keeps no camera-dependent state, so it only returns a default-constructed USBResult, as
// updateSettings does.
USBResult OrvelDriverReferenceCalculationNode::applyCameraInfo(const OrvelDriverIDocumentView&)
{
    return USBResult();
}

USBResult OrvelDriverReferenceCalculationNode::updateSettings(const OrvelDriverIDocumentView&)
{
    return USBResult();
}

OrvelDriverCalculationResult
OrvelDriverReferenceCalculationNode::evaluate(const OrvelDriverCalculationContext& context) const
{
    ORVEL_ASSERT(context.currentReferencedResultSet.isComplete());
    // getResult hands back a reference to the oldest stored result; returning by value copies it
    // out of the context's set.
    return context.currentReferencedResultSet.getResult(m_calculationIndex);
}

OrvelDriverICalculationNode::DerivativeInfo OrvelDriverReferenceCalculationNode::getDerivativeInfo() const
{
    return UsesCalculationResult;
}

QSet<int> OrvelDriverReferenceCalculationNode::getReferencedCalculationIndices() const
{
    return QSet<int>{m_calculationIndex};
}

QSet<int> OrvelDriverReferenceCalculationNode::getPixelCounts(const OrvelDriverIDocumentView& document) const
{
    return document.getCalculation(m_calculationIndex).getPixelCounts(document);
}
