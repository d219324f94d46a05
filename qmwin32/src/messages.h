// The library's message boxes: one sink, standard error unless the program installs its own.
#pragma once

namespace qmwin32 {

inline constexpr const char* kCommunicationErrorTitle = "QM4200 Communication Error";
inline constexpr const char* kParameterErrorTitle = "QM4200 API Parameter Error";
inline constexpr const char* kNotIdentifiedText = "QM4200 device not properly identified";
inline constexpr const char* kBadLengthText = "Requested length is not valid";
inline constexpr const char* kNullPointerText = "Data pointer provided is NULL";
inline constexpr const char* kDriverFailureText = "Failure in call to driver";

// Shows one message and returns when the sink has returned.
void showMessage(const char* title, const char* text, int icon);

}  // namespace qmwin32
