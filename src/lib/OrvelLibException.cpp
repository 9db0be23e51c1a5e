/*
 * Implements the exception as a plain value holding an error code, a description, a source file
 * name and a line number, each set once by a constructor and read back through the getters.
 */
#include "OrvelLibException.h"

#include <utility>

// Code 0 and line -1 mark an exception that was never thrown.
OrvelLibException::OrvelLibException()
    : m_errorCode(NoError)
    , m_lineNumber(-1)
{}

// The texts are taken by value and moved in.
OrvelLibException::OrvelLibException(ErrorCode errorCode, std::string description, std::string fileName,
                                     int lineNumber)
    : m_errorCode(errorCode)
    , m_description(std::move(description))
    , m_fileName(std::move(fileName))
    , m_lineNumber(lineNumber)
{}

OrvelLibException::OrvelLibException(const OrvelLibException& other) = default;

// Copies all four fields one by one.
const OrvelLibException& OrvelLibException::operator=(const OrvelLibException& other)
{
    m_errorCode = other.m_errorCode;
    m_description = other.m_description;
    m_fileName = other.m_fileName;
    m_lineNumber = other.m_lineNumber;
    return *this;
}

OrvelLibException::~OrvelLibException() = default;

OrvelLibException::ErrorCode OrvelLibException::getErrorCode() const
{
    return m_errorCode;
}

// Returns a copy of the text.
std::string OrvelLibException::getDescription() const
{
    return m_description;
}

std::string OrvelLibException::getFileName() const
{
    return m_fileName;
}

int OrvelLibException::getLineNumber() const
{
    return m_lineNumber;
}
