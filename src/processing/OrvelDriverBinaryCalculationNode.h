#pragma once

#include "OrvelDriverICalculationNode.h"

// An inner node with two operands: evaluates the left child completely, then
// the right one, and hands both results to doEvaluate, which owns the left
// one and may reuse its storage. The concrete
// two-operand nodes follow the base.
class OrvelDriverBinaryCalculationNode : public OrvelDriverICalculationNode
{
public:
    OrvelDriverBinaryCalculationNode(CT<OrvelDriverICalculationNode>::Ptr left,
                                     CT<OrvelDriverICalculationNode>::Ptr right);

    USBResult applyCameraInfo(const OrvelDriverIDocumentView& document) override;
    USBResult updateSettings(const OrvelDriverIDocumentView& document) override;
    OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const override;
    DerivativeInfo getDerivativeInfo() const override;
    QSet<int> getReferencedCalculationIndices() const override;
    QSet<int> getPixelCounts(const OrvelDriverIDocumentView& document) const override;

protected:
    virtual OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext& context,
                                                    OrvelDriverCalculationResult left,
                                                    const OrvelDriverCalculationResult& right) const = 0;

private:
    CT<OrvelDriverICalculationNode>::Ptr m_pLeft;
    CT<OrvelDriverICalculationNode>::Ptr m_pRight;
};

class OrvelDriverVectorAddCalculationNode : public OrvelDriverBinaryCalculationNode
{
public:
    using OrvelDriverBinaryCalculationNode::OrvelDriverBinaryCalculationNode;

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext& context,
                                            OrvelDriverCalculationResult left,
                                            const OrvelDriverCalculationResult& right) const override;
};

class OrvelDriverVectorSubtractCalculationNode : public OrvelDriverBinaryCalculationNode
{
public:
    using OrvelDriverBinaryCalculationNode::OrvelDriverBinaryCalculationNode;

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext& context,
                                            OrvelDriverCalculationResult left,
                                            const OrvelDriverCalculationResult& right) const override;
};

// Element-wise complex products.
class OrvelDriverVectorMultiplyCalculationNode : public OrvelDriverBinaryCalculationNode
{
public:
    using OrvelDriverBinaryCalculationNode::OrvelDriverBinaryCalculationNode;

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext& context,
                                            OrvelDriverCalculationResult left,
                                            const OrvelDriverCalculationResult& right) const override;
};

// Element-wise complex quotients (unguarded: a zero divisor gives infinities
// or NaN).
class OrvelDriverVectorDivideCalculationNode : public OrvelDriverBinaryCalculationNode
{
public:
    using OrvelDriverBinaryCalculationNode::OrvelDriverBinaryCalculationNode;

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext& context,
                                            OrvelDriverCalculationResult left,
                                            const OrvelDriverCalculationResult& right) const override;
};
