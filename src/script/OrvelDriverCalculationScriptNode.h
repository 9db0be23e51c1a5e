#pragma once

#include "OrvelDriverCalculation.h"

#include <QDomNode>
#include <QString>

class OrvelDriverDocument;

// Reads a "calculation" element: its name, whether it keeps every scan, its
// gating by one PD channel or one camera's aux port, and its one expression
// element; appends the calculation to the document, whose list position is
// its index. Every attribute is checked before the expression is read.
//
// One reader per element; called on the thread that reads the script.
class OrvelDriverCalculationScriptNode
{
public:
    OrvelDriverCalculationScriptNode();

    // The node must be a "calculation" element. False with one message when
    // the element is refused; the document then gains nothing.
    bool processNode(QDomNode node, OrvelDriverDocument& document, QString& message);
    // The calculation last built, also when the final check refused it.
    OrvelDriverCalculation getCalculation() const;

private:
    // The "pdgate" and "auxgate" attributes into the gating information.
    bool readGating(const QDomNode& node, OrvelDriverDocument& document, QString& message,
                    OrvelDriverCalculation::GatingInfo& gating) const;

    OrvelDriverCalculation m_calculation;
};
