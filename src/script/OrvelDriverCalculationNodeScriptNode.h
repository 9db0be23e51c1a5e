#pragma once

#include "CT.h"
#include "OrvelDriverICalculationNode.h"

#include <QDomNode>
#include <QString>

class OrvelDriverDocument;

// Reads one element of a calculation's expression and, through fresh
// readers, the elements below it, and builds the expression node:
//
//   measurement  camera leaf ("camera", "ifft", "interpolate", "pdnorm")
//   reference    an earlier calculation's result ("calculation", its name)
//   scalar       a constant ("value"); folded into the operation using it
//   normalise, magnitude, phase         one operand, never a constant
//   add, subtract, multiply, divide     two operands, not both constants;
//                                       subtract and divide take no
//                                       constant on the left
//
// A reader serves one element. Names of calculations resolve against the
// document as it is while the script is read, so only earlier calculations
// can be referred to. Expressions nest at most
// OrvelDriverScriptUtil::MaximumNestingDepth elements deep.
//
// Called on the thread that reads the script; nothing reaches the document.
class OrvelDriverCalculationNodeScriptNode
{
public:
    OrvelDriverCalculationNodeScriptNode();

    // Any expression element; a node that is not an element is refused
    // with its parent element's line. True with the node (or the constant)
    // stored, false with one message.
    bool processNode(QDomNode node, OrvelDriverDocument& document, QString& message);

    // The readers of the single elements; node must be that element.
    bool processMeasurementNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processReferenceNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processScalarNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processNormalisationNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processMagnitudeNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processPhaseNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processAddNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processSubtractNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processMultiplyNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    bool processDivideNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    // What the four operations share: exactly two children, read into left
    // and right, not both constants.
    template <class ScalarNode, class VectorNode>
    bool processCommutativeNode(QDomNode& node, OrvelDriverDocument& document, QString& message);
    template <class ScalarNode, class VectorNode>
    bool processOrderedNode(QDomNode& node, OrvelDriverDocument& document, QString& message,
                            const QString& leftScalarMessage);
    bool processGenericBinaryNode(QDomNode& node, OrvelDriverDocument& document, QString& message,
                                  OrvelDriverCalculationNodeScriptNode& left,
                                  OrvelDriverCalculationNodeScriptNode& right);

    // Empty for a constant and before an element was read.
    CT<OrvelDriverICalculationNode>::Ptr getCalculationNode() const;
    // Whether the element read was a "scalar"; its value.
    bool isScalar() const;
    double getScalarValue() const;

private:
    // A reader for an element this many levels below the expression's top.
    explicit OrvelDriverCalculationNodeScriptNode(int depth);

    OrvelDriverCalculationNodeScriptNode childReader() const;
    // The only child of a one-operand element, which must not be a constant
    // (refused with constantMessage, %1 the element's line).
    bool processSingleOperand(QDomNode& node, OrvelDriverDocument& document, QString& message,
                              const QString& constantMessage, CT<OrvelDriverICalculationNode>::Ptr& operand);

    CT<OrvelDriverICalculationNode>::Ptr m_pNode;
    bool m_scalar;
    double m_scalarValue;
    int m_depth;
};
