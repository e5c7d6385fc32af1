/* The statically linked C++ runtime's emergency pool for exceptions thrown while memory is
 * short allocates 72 KiB in a load-time constructor, which would run in every program the
 * library is preloaded into. Dropping that constructor leaves the pool empty, the state
 * the runtime itself takes when that allocation fails: exceptions are allocated with
 * malloc, as always. */
SECTIONS
{
  /DISCARD/ : { *libstdc++.a:eh_alloc.o(.init_array .init_array.* .ctors .ctors.*) }
}
INSERT BEFORE .init_array;
