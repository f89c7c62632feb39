# The version of the NorvakLib library this package belongs to (the library's own
# version text says "Version 3.11  Build 042"); a test keeps the two in step.
__version__ = "3.11.42"
