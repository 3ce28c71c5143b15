// The request text that the pipe carries, and its verdict.
#pragma once

#include <windows.h>

#include <string>

// Takes the envelope and the five fields out of a deciphered request, echoes
// them with every password value masked, and has the group rules decide.
// An authorized request goes to event 5 with its real names: there only the
// password that the decision used is masked, and control characters show as
// '?'. Returns 1 when authorized, 0 when refused (the reason, if any, is left
// in lpszFailureText). Clears its copies of the text before freeing them.
int ProcessRequest(const std::string& requestText, LPWSTR lpszFailureText);

// The deciphered text as its console line shows it: up to the first zero
// byte, with every run of password bytes as "********". The caller clears it.
std::string MaskRequestText(const std::string& requestText);
