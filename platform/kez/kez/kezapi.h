/* Export macro of the framework's flat C interface. */
#pragma once

/* Only functions marked KEZ_API leave libkez.so; everything else is hidden. */
#define KEZ_API __attribute__((visibility("default")))
