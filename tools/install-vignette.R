# Builds the vignette with the package just installed into the library folder given as the first
# argument, and installs it there with its index, so that vignette("velmora") finds it (an
# installation from the source folder does not build vignettes).
lib <- normalizePath(commandArgs(TRUE)[1])
.libPaths(c(lib, .libPaths()))
out <- file.path(lib, "velmora")
doc <- file.path(out, "doc")
dir.create(doc, showWarnings = FALSE)
work <- tempfile("vignette")
dir.create(work)
src <- file.path(work, "velmora.Rmd")
file.copy("vignettes/velmora.Rmd", src)
rmarkdown::render(src, output_dir = doc, quiet = TRUE, envir = new.env())
knitr::purl(src, output = file.path(doc, "velmora.R"), quiet = TRUE)
# The index R CMD INSTALL writes for a package whose vignettes are built.
tools:::.install_package_vignettes2(".", out)
unlink(work, recursive = TRUE)
