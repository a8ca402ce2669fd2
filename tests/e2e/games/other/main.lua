-- Stands in a bundle beside another archive that sorts before it: booting it is a failure.
print("FAIL: booted " .. tostring(arg[1]) .. ", not the first archive in name order")
print("0 passed, 1 failed")
os.exit(1)
