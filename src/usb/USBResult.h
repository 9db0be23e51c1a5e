#pragma once

#include <QString>

// Outcome of a transport or device operation. Inside the transport a failing
// operation also throws one by value; it is caught at the protocol boundary.
class USBResult
{
public:
    enum Validity {
        Valid = 0,
        Warning = 1,
        Error = 2
    };

    USBResult();
    USBResult(const QString& description, Validity validity);

    // The error of an allocation that failed: "Out of memory.". Its text is
    // static data, so making, copying and keeping one allocates nothing,
    // also while memory is exhausted.
    static USBResult outOfMemory();
    bool isOutOfMemory() const;

    bool isValid() const;
    bool isWarning() const;
    Validity getValidity() const;

    // A valid result always reads "Success", whatever text it was given.
    QString getDescription() const;

private:
    Validity m_validity;
    QString m_description;
    bool m_outOfMemory = false;
};
