#pragma once

#include <QDomNode>
#include <QString>
#include <QVector>

#include <climits>

class OrvelDriverDocument;

// Reads a "pd" element (serial number, PD number, channel and gain flags,
// trigger level, window period) into a PD driver of the document, and the PD
// lists ("1:1,2:2") with which calculations name PD channels.
//
// A PD channel is known by its key, PD number * 10 + channel - 1; PD numbers
// run from 0 to MaximumPDNumber so that every key is a non-negative int from
// which PD number and channel can be read back.
//
// Stateless; called on the thread that reads the script.
class OrvelDriverPDScriptNode
{
public:
    static constexpr int MaximumPDNumber = (INT_MAX - 1) / 10;

    // The node must be a "pd" element. False with one message when the
    // element is refused; the document is then left as it was.
    static bool processNode(QDomNode node, OrvelDriverDocument& document, QString& message);

    // The keys of a PD list in the order written, repeated entries included.
    // Every entry must name an enabled channel of a PD already in the
    // document. Empty, with the message set, on the first failure; line is
    // the line the messages carry.
    static QVector<int> processPDNumber(const QString& text, int line, OrvelDriverDocument& document,
                                        QString& message);
};
