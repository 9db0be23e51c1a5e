#pragma once

#include "OrvelDriverICalculationNode.h"

#include <QVector>

#include <utility>

// An inner node with one operand: evaluates its child and hands the child's
// result to doEvaluate, which owns it and may reuse its storage. The concrete
// one-operand nodes follow the base.
class OrvelDriverUnaryCalculationNode : public OrvelDriverICalculationNode
{
public:
    explicit OrvelDriverUnaryCalculationNode(CT<OrvelDriverICalculationNode>::Ptr child);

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
                                                    OrvelDriverCalculationResult operand) const = 0;

private:
    CT<OrvelDriverICalculationNode>::Ptr m_pChild;
};

// A one-operand node whose operation takes a number fixed at construction.
template <OrvelDriverCalculationResult (*Operation)(OrvelDriverCalculationResult, double)>
class OrvelDriverNumberOperandCalculationNode : public OrvelDriverUnaryCalculationNode
{
public:
    OrvelDriverNumberOperandCalculationNode(CT<OrvelDriverICalculationNode>::Ptr child, double number)
        : OrvelDriverUnaryCalculationNode(std::move(child)), m_number(number)
    {
    }

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext&,
                                            OrvelDriverCalculationResult operand) const override
    {
        return Operation(std::move(operand), m_number);
    }

private:
    double m_number;
};

// Adds the value to the real part of every element.
class OrvelDriverScalarAddCalculationNode : public OrvelDriverNumberOperandCalculationNode<operator+>
{
public:
    using OrvelDriverNumberOperandCalculationNode::OrvelDriverNumberOperandCalculationNode;
};

// Subtracts the value from the real part of every element.
class OrvelDriverScalarSubtractCalculationNode : public OrvelDriverNumberOperandCalculationNode<operator- >
{
public:
    using OrvelDriverNumberOperandCalculationNode::OrvelDriverNumberOperandCalculationNode;
};

// Scales real and imaginary parts by the value.
class OrvelDriverScalarMultiplyCalculationNode : public OrvelDriverNumberOperandCalculationNode<operator*>
{
public:
    using OrvelDriverNumberOperandCalculationNode::OrvelDriverNumberOperandCalculationNode;
};

// Divides real and imaginary parts by the value (unguarded: 0 gives
// infinities or NaN).
class OrvelDriverScalarDivideCalculationNode : public OrvelDriverNumberOperandCalculationNode<operator/>
{
public:
    using OrvelDriverNumberOperandCalculationNode::OrvelDriverNumberOperandCalculationNode;
};

class OrvelDriverMagnitudeCalculationNode : public OrvelDriverUnaryCalculationNode
{
public:
    explicit OrvelDriverMagnitudeCalculationNode(CT<OrvelDriverICalculationNode>::Ptr child);

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext& context,
                                            OrvelDriverCalculationResult operand) const override;
};

OrvelDriverCalculationResult unwrappedPhases(OrvelDriverCalculationResult operand, double threshold);

// Unwrapped phase; the threshold is in radians.
class OrvelDriverPhaseCalculationNode : public OrvelDriverNumberOperandCalculationNode<unwrappedPhases>
{
public:
    using OrvelDriverNumberOperandCalculationNode::OrvelDriverNumberOperandCalculationNode;
};

// Scales the operand by the product of the listed PD channels' values. Every
// listed channel must be present and synchronised in the step.
class OrvelDriverNormalisationCalculationNode : public OrvelDriverUnaryCalculationNode
{
public:
    OrvelDriverNormalisationCalculationNode(CT<OrvelDriverICalculationNode>::Ptr child, const QVector<int>& pdKeys);

    // The product of the values of the PD entry keys, in list order; throws
    // OrvelDriverCalculationException naming the first key that is missing
    // or not synchronised. A key without a value contributes 0.
    static double normalisationFactor(const QVector<int>& pdKeys, const OrvelDriverCalculationContext& context);

protected:
    OrvelDriverCalculationResult doEvaluate(const OrvelDriverCalculationContext& context,
                                            OrvelDriverCalculationResult operand) const override;

private:
    QVector<int> m_pdKeys;
};
