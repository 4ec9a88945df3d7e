// Allocation that ends the program when memory runs out.
#ifndef YVC_XMALLOC_H
#define YVC_XMALLOC_H

#include <cstddef>

void *xmalloc(size_t size, const char *pFile, unsigned int line);
// NULL gives NULL.
char *xstrdup(const char *pText);

#define XMALLOC(size) xmalloc((size), __FILE__, __LINE__)

#endif
