/*
 * Unary calculation nodes share one base that forwards settings, camera info, derivative info,
 * referenced indices and pixel counts to its single child. The base evaluates by giving the
 * child's result to the subclass's doEvaluate. The magnitude node converts the operand to
 * magnitudes. The normalisation node multiplies the operand by the product of the values of its PD
 * keys, after checking that each key is present and synchronised. unwrappedPhases is a free
 * function that takes phases with a threshold.
 */
#include "OrvelDriverUnaryCalculationNode.h"

#include "OrvelAssert.h"
#include "OrvelDriverCalculationException.h"

#include <utility>

OrvelDriverUnaryCalculationNode::OrvelDriverUnaryCalculationNode(CT<OrvelDriverICalculationNode>::Ptr child)
    : m_pChild(std::move(child))
{
    // Every method below dereferences the child, so a null child is rejected here.
    ORVEL_ASSERT(m_pChild);
}

USBResult OrvelDriverUnaryCalculationNode::applyCameraInfo(const OrvelDriverIDocumentView& document)
{
    return m_pChild->applyCameraInfo(document);
}

USBResult OrvelDriverUnaryCalculationNode::updateSettings(const OrvelDriverIDocumentView& document)
{
    return m_pChild->updateSettings(document);
}

OrvelDriverCalculationResult OrvelDriverUnaryCalculationNode::evaluate(const OrvelDriverCalculationContext& context) const
{
    // The child is evaluated first, and its temporary result becomes doEvaluate's by-value
    // operand.
    return doEvaluate(context, m_pChild->evaluate(context));
}

// The operand is the child's value in result's storage, which doEvaluate
// hands back changed in place.
void OrvelDriverUnaryCalculationNode::evaluateInto(const OrvelDriverCalculationContext& context,
                                                   OrvelDriverCalculationResult& result) const
{
    m_pChild->evaluateInto(context, result);
    result = doEvaluate(context, std::move(result));
}

OrvelDriverICalculationNode::DerivativeInfo OrvelDriverUnaryCalculationNode::getDerivativeInfo() const
{
    return m_pChild->getDerivativeInfo();
}

QSet<int> OrvelDriverUnaryCalculationNode::getReferencedCalculationIndices() const
{
    return m_pChild->getReferencedCalculationIndices();
}

QSet<int> OrvelDriverUnaryCalculationNode::getPixelCounts(const OrvelDriverIDocumentView& document) const
{
    return m_pChild->getPixelCounts(document);
}

OrvelDriverMagnitudeCalculationNode::OrvelDriverMagnitudeCalculationNode(CT<OrvelDriverICalculationNode>::Ptr child)
    : OrvelDriverUnaryCalculationNode(std::move(child))
{
}

OrvelDriverCalculationResult OrvelDriverMagnitudeCalculationNode::doEvaluate(
    const OrvelDriverCalculationContext&, OrvelDriverCalculationResult operand) const
{
    // Called on the expiring operand, which is not used after this.
    return std::move(operand).getMagnitudes();
}

// The threshold is passed through to getPhases unchanged.
OrvelDriverCalculationResult unwrappedPhases(OrvelDriverCalculationResult operand, double threshold)
{
    return std::move(operand).getPhases(threshold);
}

OrvelDriverNormalisationCalculationNode::OrvelDriverNormalisationCalculationNode(
    CT<OrvelDriverICalculationNode>::Ptr child, const QVector<int>& pdKeys)
    : OrvelDriverUnaryCalculationNode(std::move(child)), m_pdKeys(pdKeys)
{
}

// Each key packs a PD number and a channel: key 23 names PD 23 / 10 = 2, channel 23 % 10 + 1 = 4.
double OrvelDriverNormalisationCalculationNode::normalisationFactor(const QVector<int>& pdKeys,
                                                                   const OrvelDriverCalculationContext& context)
{
    // An empty key list leaves the factor at 1.0, so the operand keeps its values.
    double factor = 1.0;
    for (int key : pdKeys) {
        const auto flag = context.pdFlags.constFind(key);
        if (flag == context.pdFlags.constEnd()) {
            throw OrvelDriverCalculationException(
                QStringLiteral("PD %1, channel %2 was not found. Unable to normalise measurement.")
                    .arg(key / 10)
                    .arg(key % 10 + 1));
        }
        // A key whose flag is present but false counts as not synchronised.
        if (!flag.value()) {
            throw OrvelDriverCalculationException(
                QStringLiteral("PD %1, channel %2 is not synchronised. Unable to normalise measurement.")
                    .arg(key / 10)
                    .arg(key % 10 + 1));
        }
        // Keys 11 and 12 with values 2.0 and 0.5 give 1.0; a flagged key with no value gives 0.0
        // and so a zero factor.
        factor *= context.pdValues.value(key, 0.0);
    }
    return factor;
}

OrvelDriverCalculationResult OrvelDriverNormalisationCalculationNode::doEvaluate(
    const OrvelDriverCalculationContext& context, OrvelDriverCalculationResult operand) const
{
    // A missing or unsynchronised PD throws here, before the operand is scaled, and the exception
    // leaves this node.
    const double factor = normalisationFactor(m_pdKeys, context);
    return std::move(operand) * factor;
}
