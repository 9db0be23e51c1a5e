#pragma once

#include "CT.h"
#include "OrvelDriverCalculationContext.h"
#include "OrvelDriverCalculationResult.h"
#include "USBResult.h"

#include <QFlags>
#include <QSet>

class OrvelDriverIDocumentView;

// A node of a calculation's expression tree.
class OrvelDriverICalculationNode
{
public:
    enum DerivativeFlag {
        UsesCameraData = 1,
        UsesCalculationResult = 2
    };
    Q_DECLARE_FLAGS(DerivativeInfo, DerivativeFlag)

    virtual ~OrvelDriverICalculationNode() = default;

    // The cameras are connected: take what the node needs from the document.
    virtual USBResult applyCameraInfo(const OrvelDriverIDocumentView& document) = 0;
    // A run is about to start with the document's current settings.
    virtual USBResult updateSettings(const OrvelDriverIDocumentView& document) = 0;
    // The node's value for the current step; throws
    // OrvelDriverCalculationException when the step cannot be evaluated.
    virtual OrvelDriverCalculationResult evaluate(const OrvelDriverCalculationContext& context) const = 0;
    // The same value written into result, whose storage the node may reuse
    // when nothing else shares it: a calculation that evaluates into one
    // result every step then allocates nothing per step once the first step
    // has sized it. The default assigns evaluate's value.
    virtual void evaluateInto(const OrvelDriverCalculationContext& context,
                              OrvelDriverCalculationResult& result) const
    {
        result = evaluate(context);
    }
    virtual DerivativeInfo getDerivativeInfo() const = 0;
    virtual QSet<int> getReferencedCalculationIndices() const = 0;
    virtual QSet<int> getPixelCounts(const OrvelDriverIDocumentView& document) const = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(OrvelDriverICalculationNode::DerivativeInfo)
