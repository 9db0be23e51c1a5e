#pragma once

#include <QString>

// Thrown by expression nodes and preprocessors when a scan cannot be
// evaluated; the calculation turns it into an error of the run.
class OrvelDriverCalculationException
{
public:
    explicit OrvelDriverCalculationException(const QString& message);

    const QString& getMessage() const;

private:
    QString m_message;
};
