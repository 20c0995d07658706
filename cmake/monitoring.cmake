# Links the loopback HTTPS collector of the monitoring integration tests.
if(TARGET integration_tests)
  target_link_libraries(integration_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
