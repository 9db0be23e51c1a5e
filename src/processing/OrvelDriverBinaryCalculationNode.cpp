/*
 * Implements the base class for nodes with two operands, where every operation runs on the left
 * child first, then on the right one. The setup calls stop at the first child that fails and
 * return that child's result, so the right child is not set up after a left failure. The queries
 * merge both children's sets or derivative flags with |. Evaluation lets the left child build the
 * result, then passes it together with the right child's result to the subclass's doEvaluate.
 */
#include "OrvelDriverBinaryCalculationNode.h"

#include "OrvelAssert.h"

#include <utility>

OrvelDriverBinaryCalculationNode::OrvelDriverBinaryCalculationNode(CT<OrvelDriverICalculationNode>::Ptr left,
                                                                   CT<OrvelDriverICalculationNode>::Ptr right)
    : m_pLeft(std::move(left)), m_pRight(std::move(right))
{
    // Both children are required, because every method below dereferences them without checking.
    ORVEL_ASSERT(m_pLeft);
    ORVEL_ASSERT(m_pRight);
}

USBResult OrvelDriverBinaryCalculationNode::applyCameraInfo(const OrvelDriverIDocumentView& document)
{
    const USBResult left = m_pLeft->applyCameraInfo(document);
    if (!left.isValid())
        return left;
    return m_pRight->applyCameraInfo(document);
}

USBResult OrvelDriverBinaryCalculationNode::updateSettings(const OrvelDriverIDocumentView& document)
{
    const USBResult left = m_pLeft->updateSettings(document);
    if (!left.isValid())
        return left;
    return m_pRight->updateSettings(document);
}

OrvelDriverCalculationResult OrvelDriverBinaryCalculationNode::evaluate(const OrvelDriverCalculationContext& context) const
{
    OrvelDriverCalculationResult left = m_pLeft->evaluate(context);
    const OrvelDriverCalculationResult right = m_pRight->evaluate(context);
    return doEvaluate(context, std::move(left), right);
}

void OrvelDriverBinaryCalculationNode::evaluateInto(const OrvelDriverCalculationContext& context,
                                                    OrvelDriverCalculationResult& result) const
{
    // The left child writes into the caller's result, so storage that is kept across steps gets
    // reused; the right child gets a new result.
    m_pLeft->evaluateInto(context, result);
    const OrvelDriverCalculationResult right = m_pRight->evaluate(context);
    // The result is moved into doEvaluate, so an element-wise node can combine in that same
    // storage and hand it back.
    result = doEvaluate(context, std::move(result), right);
}

OrvelDriverICalculationNode::DerivativeInfo OrvelDriverBinaryCalculationNode::getDerivativeInfo() const
{
    return m_pLeft->getDerivativeInfo() | m_pRight->getDerivativeInfo();
}

QSet<int> OrvelDriverBinaryCalculationNode::getReferencedCalculationIndices() const
{
    return m_pLeft->getReferencedCalculationIndices() | m_pRight->getReferencedCalculationIndices();
}

QSet<int> OrvelDriverBinaryCalculationNode::getPixelCounts(const OrvelDriverIDocumentView& document) const
{
    return m_pLeft->getPixelCounts(document) | m_pRight->getPixelCounts(document);
}
