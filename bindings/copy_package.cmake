# Copies the Python package into the developer package tree, leaving out any
# compiled module found in the source tree: a copy placed there to import the
# package in place must not replace the module this build has just linked.
file(COPY "${SRC}/" DESTINATION "${DST}"
     PATTERN "*.so" EXCLUDE PATTERN "*.pyd" EXCLUDE PATTERN "__pycache__" EXCLUDE)
