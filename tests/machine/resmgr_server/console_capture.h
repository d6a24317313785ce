// The captured kernel console of the Resource Manager's scenario images.
#pragma once

const char* CapturedConsole();
void ClearCapturedConsole();
