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

    bool isValid() const;
    bool isWarning() const;
    Validity getValidity() const;

    // A valid result always reads "Success", whatever text it was given.
    QString getDescription() const;

private:
    Validity m_validity;
    QString m_description;
};
