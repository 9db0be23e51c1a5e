#pragma once

#include "OrvelDriverICalculationNode.h"

#include <utility>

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
    void evaluateInto(const OrvelDriverCalculationContext& context,
                      OrvelDriverCalculationResult& result) const override;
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

// A two-operand node that combines its operands element by element.
template <OrvelDriverCalculationResult (*Operation)(OrvelDriverCalculationResult, const OrvelDriverCalculationResult&)>
class OrvelDriverElementWiseCalculationNode : public OrvelDriverBinaryCalculationNode
{
public:
    using OrvelDriverBinaryCalculationNode::OrvelDriverBinaryCalculationNode;

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext&, OrvelDriverCalculationResult left,
                                            const OrvelDriverCalculationResult& right) const override
    {
        return Operation(std::move(left), right);
    }
};

class OrvelDriverVectorAddCalculationNode : public OrvelDriverElementWiseCalculationNode<operator+>
{
public:
    using OrvelDriverElementWiseCalculationNode::OrvelDriverElementWiseCalculationNode;
};

class OrvelDriverVectorSubtractCalculationNode : public OrvelDriverElementWiseCalculationNode<operator- >
{
public:
    using OrvelDriverElementWiseCalculationNode::OrvelDriverElementWiseCalculationNode;
};

// Element-wise complex products.
class OrvelDriverVectorMultiplyCalculationNode : public OrvelDriverElementWiseCalculationNode<operator*>
{
public:
    using OrvelDriverElementWiseCalculationNode::OrvelDriverElementWiseCalculationNode;
};

// Element-wise complex quotients (unguarded: a zero divisor gives infinities
// or NaN).
class OrvelDriverVectorDivideCalculationNode : public OrvelDriverElementWiseCalculationNode<operator/>
{
public:
    using OrvelDriverElementWiseCalculationNode::OrvelDriverElementWiseCalculationNode;
};
