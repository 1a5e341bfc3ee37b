#pragma once

// Each takes the arguments after its sub-command word; returns the exit code.
int runEventTool(int argc, char** argv);
int runSecurityTool(int argc, char** argv);
int runHoldTool(int argc, char** argv);
int runMachineTool(int argc, char** argv);
int runProxyTool(int argc, char** argv);
